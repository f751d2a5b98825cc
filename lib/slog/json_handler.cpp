/*
 * Builds one JSON object per record in a single pass over the attributes. The built-in fields go
 * first at the top level, then visitAttrs feeds the rest to Fields, which opens and closes nested
 * objects as the group path changes. Both share one Fields, so the comma state carries over from
 * the built-ins to the attributes.
 */
#include "lib/slog/json_handler.h"

#include <algorithm>

#include "lib/slog/format.h"
#include "lib/slog/line_handler.h"

namespace plova::slog {
namespace {

class JsonHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<JsonHandler>(*this);
  }

  void format(const Record& r, std::string& out) const override {
    Fields f{out};
    out += '{';
    if (r.time != Time{}) field(f, builtin(kTimeKey, r.time));
    field(f, builtin(kLevelKey, r.level));
    if (options().add_source && !r.source.file.empty()) field(f, builtin(kSourceKey, r.source));
    field(f, builtin(kMessageKey, r.message));
    visitAttrs(r, f);
    out += "}\n";
  }

 private:
  struct Fields : Visitor {
    explicit Fields(std::string& o) : out(o) {}

    void attr(const std::vector<std::string>& groups, const Attr& a) override {
      // Closes objects until the open path is a prefix of groups: with a, b open and a, c wanted,
      // b closes and c opens below. The size test comes first so that std::equal never reads past
      // the end of groups.
      while (opened.size() > groups.size() ||
             !std::equal(opened.begin(), opened.end(), groups.begin())) {
        close();
      }
      // Objects open only when an attribute arrives, so a group without output leaves no empty
      // braces.
      for (std::size_t i = opened.size(); i < groups.size(); ++i) {
        key(groups[i]);
        out += '{';
        first = true;
        opened.push_back(groups[i]);
      }
      key(a.key);
      appendJsonValue(out, a.value);
    }

    void leave(std::size_t depth) override {
      while (opened.size() > depth) close();
    }

    void key(std::string_view k) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, k);
      out += ':';
    }

    void close() {
      out += '}';
      opened.pop_back();
      // The enclosing object now holds at least this member, so its next key needs a comma.
      first = false;
    }

    std::string& out;
    bool first = true;
    std::vector<std::string> opened;
  };

  static void field(Fields& f, const std::optional<Attr>& a) {
    if (!a) return;
    f.key(a->key);
    appendJsonValue(f.out, a->value);
  }
};

}  // namespace

std::shared_ptr<Handler> makeJsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return std::make_shared<JsonHandler>(std::move(writer), std::move(options));
}

}  // namespace plova::slog
