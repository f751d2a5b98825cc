/*
 * Carries a record from handle through the subclass's format to one write under a lock. Derived
 * handlers are copies made by clone, each with its own segments and options but all sharing one
 * Sink, so their lines cannot interleave. During format, visitAttrs walks the segments and then
 * the record, applying the rewriting and reporting results to the Visitor.
 */
#include "lib/slog/line_handler.h"

namespace plova::slog {

// One unnamed segment exists from the start, so segments_.back() is valid before a group is
// opened.
LineHandler::LineHandler(std::shared_ptr<Writer> writer, HandlerOptions options)
    : sink_(std::make_shared<Sink>()), options_(std::move(options)), segments_(1) {
  sink_->writer = std::move(writer);
}

Status LineHandler::handle(const Record& record) {
  std::string line;
  line.reserve(256);
  // Formatting runs before the lock is taken, so threads wait for each other only during the
  // write.
  format(record, line);
  std::lock_guard lock(sink_->mu);
  return sink_->writer->write(line);
}

std::shared_ptr<Handler> LineHandler::withAttrs(Attrs attrs) const {
  std::shared_ptr<LineHandler> h = clone();
  // Attributes bind to the innermost group open now; groups opened later do not enclose them.
  Attrs& bound = h->segments_.back().attrs;
  for (Attr& a : attrs) bound.push_back(std::move(a));
  return h;
}

std::shared_ptr<Handler> LineHandler::withGroup(std::string name) const {
  std::shared_ptr<LineHandler> h = clone();
  if (!name.empty()) h->segments_.push_back(Segment{std::move(name), {}});
  return h;
}

std::optional<Attr> LineHandler::builtin(std::string_view key, Value value) const {
  Attr a(std::string(key), std::move(value));
  if (options_.replace_attr) {
    static const std::vector<std::string> kNoGroups;
    a = options_.replace_attr(kNoGroups, std::move(a));
    // A rewriter drops an attribute by returning both an empty key and an empty value; one of them
    // alone is not enough.
    if (a.key.empty() && a.value.empty()) return std::nullopt;
  }
  return a;
}

void LineHandler::visitAttrs(const Record& record, Visitor& visitor) const {
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) groups.push_back(segments_[i].group);
    for (const Attr& a : segments_[i].attrs) walk(groups, a, visitor);
  }
  for (const Attr& a : record.attrs) walk(groups, a, visitor);
  visitor.leave(0);
}

void LineHandler::walk(std::vector<std::string>& groups, const Attr& a, Visitor& v) const {
  if (a.key.empty() && a.value.empty()) return;
  // Groups bypass the rewriter themselves; their children reach it one by one through walk.
  if (const Attrs* g = a.value.groupAttrs()) {
    walkGroup(groups, a.key, *g, v);
    return;
  }
  if (!options_.replace_attr) {
    v.attr(groups, a);
    return;
  }
  Attr r = options_.replace_attr(groups, a);
  if (r.key.empty() && r.value.empty()) return;
  // A rewriter may return a group, and its children are then rewritten in turn.
  if (const Attrs* g = r.value.groupAttrs()) {
    walkGroup(groups, r.key, *g, v);
    return;
  }
  v.attr(groups, r);
}

void LineHandler::walkGroup(std::vector<std::string>& groups, const std::string& key,
                            const Attrs& attrs, Visitor& v) const {
  if (attrs.empty()) return;
  // A group without a key is inlined: its children join the enclosing group.
  if (key.empty()) {
    for (const Attr& child : attrs) walk(groups, child, v);
    return;
  }
  groups.push_back(key);
  for (const Attr& child : attrs) walk(groups, child, v);
  groups.pop_back();
  // The name is popped first, so the depth reported is that of the groups still open.
  v.leave(groups.size());
}

// Colours 0 to 7 map to 30 to 37 and from 8 on to 90 upwards, so 13 gives 95.
int sgrColour(int colour) { return colour < 8 ? 30 + colour : 90 + (colour - 8); }

}  // namespace plova::slog
