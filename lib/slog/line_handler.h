// The common body of the line-oriented handlers: minimum level, bound
// attributes and groups, attribute rewriting, and one locked write per line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/slog/handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {

class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

  bool enabled(Level level) const override { return level >= options_.level; }
  Status handle(const Record& record) final;
  std::shared_ptr<Handler> withAttrs(Attrs attrs) const final;
  std::shared_ptr<Handler> withGroup(std::string name) const final;

 protected:
  // Receives the attributes of a record in output order, rewritten and with
  // groups flattened into the enclosing group names.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void attr(const std::vector<std::string>& groups, const Attr& a) = 0;
    // A group has ended; `depth` groups stay open.
    virtual void leave(std::size_t depth) { (void)depth; }
  };

  virtual std::shared_ptr<LineHandler> clone() const = 0;
  // Appends the whole line, line feed included.
  virtual void format(const Record& record, std::string& out) const = 0;

  // A built-in attribute after rewriting, or nothing when it is dropped.
  std::optional<Attr> builtin(std::string_view key, Value value) const;
  // Visits the bound attributes and then the record's.
  void visitAttrs(const Record& record, Visitor& visitor) const;
  const HandlerOptions& options() const { return options_; }

 private:
  struct Sink {
    std::shared_ptr<Writer> writer;
    std::mutex mu;
  };
  struct Segment {
    std::string group;
    Attrs attrs;
  };

  void walk(std::vector<std::string>& groups, const Attr& a, Visitor& v) const;
  void walkGroup(std::vector<std::string>& groups, const std::string& key, const Attrs& attrs,
                 Visitor& v) const;

  std::shared_ptr<Sink> sink_;
  HandlerOptions options_;
  std::vector<Segment> segments_;  // the first has no group
};

// The SGR parameter of a 16-colour palette entry (9 gives 91).
int sgrColour(int colour);

}  // namespace plova::slog
