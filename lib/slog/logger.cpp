/*
 * Holds the default logger in an atomic slot and builds the records that loggers pass to their
 * handlers.
 */
#include "lib/slog/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "lib/slog/initial_handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {
namespace {

std::atomic<std::shared_ptr<Logger>>& defaultSlot() {
  // A function-local static is built on the first call, so loggers used during static
  // initialisation elsewhere still find it ready.
  static std::atomic<std::shared_ptr<Logger>> slot(
      std::make_shared<Logger>(makeInitialHandler(fdWriter(STDERR_FILENO))));
  return slot;
}

}  // namespace

Logger Logger::withGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->withGroup(std::move(name)));
}

Record Logger::makeRecord(Level level, const Message& msg) {
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  // Message holds only a view, so the record takes its own copy of the text.
  r.message = std::string(msg.text);
  r.source = msg.source();
  return r;
}

std::shared_ptr<Logger> defaultLogger() { return defaultSlot().load(std::memory_order_acquire); }

void setDefault(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) return;
  // The release store pairs with the acquire load, so a thread that sees the new logger also sees
  // it fully built.
  defaultSlot().store(std::move(logger), std::memory_order_release);
}

}  // namespace plova::slog
