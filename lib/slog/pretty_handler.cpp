/*
 * Lays out a record for a terminal, with SGR escape sequences around its parts. Each built-in goes
 * through the rewriting first; if it still has its own type it gets the special layout, otherwise
 * its text is written as a plain value. Attributes follow through Pairs, which also honours tinted
 * values. Parts may be dropped, so separators depend on what the line already holds.
 */
#include "lib/slog/pretty_handler.h"

#include <fmt/core.h>

#include "lib/slog/format.h"
#include "lib/slog/line_handler.h"

namespace plova::slog {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
// Ends faint but keeps the colour, where kReset would clear both.
constexpr std::string_view kResetFaint = "\x1b[22m";
// These are palette indexes for sgrColour, not SGR codes: 10 becomes 92, 11 becomes 93 and 9
// becomes 91.
constexpr int kGreen = 10;
constexpr int kYellow = 11;
constexpr int kRed = 9;

void appendColoured(std::string& out, int colour, std::string_view text) {
  out += fmt::format("\x1b[{}m", sgrColour(colour));
  out += text;
  out += kReset;
}

void appendValue(std::string& out, const Value& v) {
  appendText(out, valueText(v), EscapeChar::kKeepRaw);
}

void appendLevel(std::string& out, const Value& v) {
  // The value may no longer be a Level after rewriting: a tinted one brings its own colour, and
  // anything else is written bare.
  if (const Level* l = v.get<Level>()) {
    const std::string name = levelShortString(*l);
    if (*l < kLevelInfo) {
      out += name;
    } else if (*l < kLevelWarn) {
      appendColoured(out, kGreen, name);
    } else if (*l < kLevelError) {
      appendColoured(out, kYellow, name);
    } else {
      appendColoured(out, kRed, name);
    }
  } else if (const Tinted* t = v.tint()) {
    appendColoured(out, t->colour, valueText(t->value));
  } else {
    out += valueText(v);
  }
}

std::string_view shortFile(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  // A slash at index 0 has to return here, because slash - 1 would wrap around to the largest
  // size.
  if (slash == std::string_view::npos || slash == 0) return file;
  const std::size_t dir = file.rfind('/', slash - 1);
  // Keeps the last directory and the file name: "/a/b/c.cpp" gives "b/c.cpp", while "b/c.cpp" has
  // no earlier slash and stays whole.
  return dir == std::string_view::npos ? file : file.substr(dir + 1);
}

class PrettyHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<PrettyHandler>(*this);
  }

  void format(const Record& r, std::string& out) const override {
    auto sep = [&out] {
      if (!out.empty()) out += ' ';
    };
    if (r.time != Time{}) {
      if (auto a = builtin(kTimeKey, r.time)) {
        sep();
        // A rewriter may have replaced the time with another type, which then loses the faint
        // console form.
        if (const Time* t = a->value.get<Time>()) {
          out += kFaint;
          appendTimeConsole(out, *t);
          out += kReset;
        } else {
          appendValue(out, a->value);
        }
      }
    }
    if (auto a = builtin(kLevelKey, r.level)) {
      sep();
      appendLevel(out, a->value);
    }
    if (options().add_source && !r.source.file.empty()) {
      if (auto a = builtin(kSourceKey, r.source)) {
        sep();
        if (const Source* s = a->value.get<Source>()) {
          out += kFaint;
          out += fmt::format("{}:{}", shortFile(s->file), s->line);
          out += kReset;
        } else {
          appendValue(out, a->value);
        }
      }
    }
    if (auto a = builtin(kMessageKey, r.message)) {
      std::string text = valueText(a->value);
      // An empty message adds no separator either, which avoids a double space before the
      // attributes.
      if (!text.empty()) {
        sep();
        out += text;
      }
    }
    Pairs p{out};
    visitAttrs(r, p);
    out += '\n';
  }

 private:
  struct Pairs : Visitor {
    explicit Pairs(std::string& o) : out(o) {}
    void attr(const std::vector<std::string>& groups, const Attr& a) override {
      if (!out.empty()) out += ' ';
      std::string key;
      for (const std::string& g : groups) key += g + ".";
      key += a.key;
      if (const Tinted* t = a.value.tint()) {
        // Faint and colour are set together, so colour 9 gives "2;91" for the key.
        out += fmt::format("\x1b[2;{}m", sgrColour(t->colour));
        appendText(out, key, EscapeChar::kKeepRaw);
        out += '=';
        // From here the value shows in the same colour at normal intensity, until kReset ends
        // both.
        out += kResetFaint;
        appendValue(out, t->value);
        out += kReset;
      } else {
        out += kFaint;
        appendText(out, key, EscapeChar::kKeepRaw);
        out += '=';
        // The reset comes before the value, so an untinted value has the terminal's default look.
        out += kReset;
        appendValue(out, a.value);
      }
    }
    std::string& out;
  };
};

}  // namespace

std::shared_ptr<Handler> makePrettyHandler(std::shared_ptr<Writer> writer,
                                           HandlerOptions options) {
  return std::make_shared<PrettyHandler>(std::move(writer), std::move(options));
}

}  // namespace plova::slog
