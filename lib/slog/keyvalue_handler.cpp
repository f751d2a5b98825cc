/*
 * Writes a record as space-separated key=value pairs on one line. Built-in fields and attributes
 * take the same path through Pairs, so both get the same quoting and spacing. Built-ins pass
 * through the rewriting in builtin first, and visitAttrs then supplies the bound and record
 * attributes.
 */
#include "lib/slog/keyvalue_handler.h"

#include "lib/slog/format.h"
#include "lib/slog/line_handler.h"

namespace plova::slog {
namespace {

void appendKey(std::string& out, const std::vector<std::string>& groups, std::string_view key) {
  // Without groups the key is written directly, sparing the temporary string.
  if (groups.empty()) {
    appendText(out, key);
    return;
  }
  std::string full;
  for (const std::string& g : groups) full += g + ".";
  full += key;
  // The dotted path is passed as a whole, so quoting covers "a.b.k" as one key and not its parts.
  appendText(out, full);
}

class KeyValueHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<KeyValueHandler>(*this);
  }

  void format(const Record& r, std::string& out) const override {
    Pairs p{out};
    static const std::vector<std::string> kNoGroups;
    auto field = [&](const std::optional<Attr>& a) {
      // Built-ins are passed with no groups, so they stay unprefixed even on a logger with open
      // groups.
      if (a) p.attr(kNoGroups, *a);
    };
    if (r.time != Time{}) field(builtin(kTimeKey, r.time));
    field(builtin(kLevelKey, r.level));
    if (options().add_source && !r.source.file.empty()) field(builtin(kSourceKey, r.source));
    field(builtin(kMessageKey, r.message));
    visitAttrs(r, p);
    out += '\n';
  }

 private:
  struct Pairs : Visitor {
    explicit Pairs(std::string& o) : out(o) {}
    void attr(const std::vector<std::string>& groups, const Attr& a) override {
      // Rewriting can drop any built-in, so the first pair is found by the line still being empty.
      if (!out.empty()) out += ' ';
      appendKey(out, groups, a.key);
      out += '=';
      appendText(out, valueText(a.value));
    }
    std::string& out;
  };
};

}  // namespace

std::shared_ptr<Handler> makeKeyValueHandler(std::shared_ptr<Writer> writer,
                                             HandlerOptions options) {
  return std::make_shared<KeyValueHandler>(std::move(writer), std::move(options));
}

}  // namespace plova::slog
