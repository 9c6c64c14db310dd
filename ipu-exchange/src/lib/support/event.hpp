// Structured events: levelled records with a target (the emitting module's
// path), a message and named fields. Nothing is formatted unless a consumer
// is installed and wants the event, so emitting costs one pointer test when
// nobody listens. The command installs no consumer; tests and embedding
// programs may.
//
// An event reaches the consumer routed to the thread that raises it. A
// consumer is single-threaded: it is routed to the thread that installs it
// and to the caller of each scheduling entry point (from its execution
// context), never to a worker, so a worker's event is dropped, not
// delivered beside the caller's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ipu_exchange::event {

enum class Level { Info, Debug };

std::string_view level_name(Level level);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  // Field name and its formatted value, in emission order.
  std::vector<std::pair<std::string_view, std::string>> fields;

  // The value of field `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Consumer {
public:
  virtual ~Consumer() = default;
  virtual bool enabled(Level /*level*/, std::string_view /*target*/) const { return true; }
  virtual void on_event(const Event& /*event*/) {}
};

// The consumer this thread's events reach, or nullptr.
Consumer* consumer();
// Installs `consumer` for the process and routes this thread to it.
void set_consumer(Consumer* consumer);
// The consumer installed for the process, which a default execution context
// takes; nothing else reads it.
Consumer* installed_consumer();

// Routes this thread's events to `consumer` (null: nowhere) while it lives.
class Route {
public:
  explicit Route(Consumer* consumer);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

private:
  Consumer* previous_;
};

// A named field; the value is referenced, not copied, and formatted with
// "{}" only when the event is delivered.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

inline bool enabled(Level level, std::string_view target) {
  Consumer* c = consumer();
  return c != nullptr && c->enabled(level, target);
}

template <class... T>
void emit(Level level, std::string_view target, std::string_view message, const Field<T>&... fields) {
  Consumer* c = consumer();
  if (c == nullptr || !c->enabled(level, target)) return;
  Event event{level, target, message, {}};
  event.fields.reserve(sizeof...(T));
  (event.fields.emplace_back(fields.name, fmt::format("{}", fields.value)), ...);
  c->on_event(event);
}

template <class... T>
void info(std::string_view target, std::string_view message, const Field<T>&... fields) {
  emit(Level::Info, target, message, fields...);
}

template <class... T>
void debug(std::string_view target, std::string_view message, const Field<T>&... fields) {
  emit(Level::Debug, target, message, fields...);
}

// Installs a consumer for the lifetime of the guard (tests).
class ScopedConsumer {
public:
  explicit ScopedConsumer(Consumer& consumer) : previous_(installed_consumer()) { set_consumer(&consumer); }
  ~ScopedConsumer() { set_consumer(previous_); }
  ScopedConsumer(const ScopedConsumer&) = delete;
  ScopedConsumer& operator=(const ScopedConsumer&) = delete;

private:
  Consumer* previous_;
};

// A consumer that keeps every event, for tests.
class Recorder : public Consumer {
public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* field(std::string_view name) const;
  };
  void on_event(const Event& event) override;
  std::vector<Record> records;
};

}  // namespace ipu_exchange::event
