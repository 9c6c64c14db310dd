// The installed event consumer and the test recorder.
#include "lib/support/event.hpp"

namespace ipu_exchange::event {

namespace {
// The process-wide consumer; only set_consumer writes it and only installed_consumer reads it.
Consumer* installed = nullptr;
// Thread-local and null on each new thread, so a thread nothing routed drops its events.
thread_local Consumer* routed = nullptr;
}

// Level has only Info and Debug, so anything not Info prints "DEBUG".
std::string_view level_name(Level level) { return level == Level::Info ? "INFO" : "DEBUG"; }

Consumer* consumer() { return routed; }
Consumer* installed_consumer() { return installed; }
void set_consumer(Consumer* c) {
  installed = c;
  routed = c;
}

// Saves this thread's routing and restores it on destruction, so nested Routes unwind innermost
// first.
Route::Route(Consumer* consumer) : previous_(routed) { routed = consumer; }
Route::~Route() { routed = previous_; }

// Linear scan; with duplicate names the first in emission order wins.
const std::string* Event::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

const std::string* Recorder::Record::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

void Recorder::on_event(const Event& event) {
  // Target, message and field names are copied into strings because Event holds views that need
  // not outlive the call.
  Record record{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& [key, value] : event.fields) record.fields.emplace_back(std::string(key), value);
  records.push_back(std::move(record));
}

}  // namespace ipu_exchange::event
