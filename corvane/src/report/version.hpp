// The command's name, version and description.
#pragma once

namespace corvane {

inline constexpr const char* kName = "corvane";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription = "Replay and validate production exchange scheduling without IPU hardware";

}  // namespace corvane
