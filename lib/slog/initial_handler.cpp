/*
 * Writes a record as plain text: time if present, level name, raw message, then the attributes as
 * key=value pairs. LineHandler supplies the level test, bound attributes and locked write, and
 * calls format for the text alone.
 */
#include "lib/slog/initial_handler.h"

#include "lib/slog/format.h"
#include "lib/slog/line_handler.h"

namespace plova::slog {
namespace {

class InitialHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<InitialHandler>(*this);
  }

  void format(const Record& r, std::string& out) const override {
    if (r.time != Time{}) {
      appendTimePlain(out, r.time);
      out += ' ';
    }
    out += levelString(r.level);
    out += ' ';
    // The message goes in unquoted; the keys and values after it pass through appendText.
    out += r.message;
    Pairs p{out};
    visitAttrs(r, p);
    out += '\n';
  }

 private:
  struct Pairs : Visitor {
    explicit Pairs(std::string& o) : out(o) {}
    void attr(const std::vector<std::string>& groups, const Attr& a) override {
      out += ' ';
      std::string key;
      // Groups "a" and "b" with key "k" give "a.b.k".
      for (const std::string& g : groups) key += g + ".";
      key += a.key;
      appendText(out, key);
      out += '=';
      appendText(out, valueText(a.value));
    }
    std::string& out;
  };
};

}  // namespace

std::shared_ptr<Handler> makeInitialHandler(std::shared_ptr<Writer> writer) {
  return std::make_shared<InitialHandler>(std::move(writer), HandlerOptions{});
}

}  // namespace plova::slog
