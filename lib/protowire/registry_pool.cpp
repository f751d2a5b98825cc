// Registry::pool(), apart from the registry so that a program linking the
// registry alone carries none of libprotobuf's descriptor code.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "lib/protowire/gzip.h"
#include "lib/protowire/registry.h"

namespace plova::protowire {

namespace {

// Joins the errors the pool reports for one file with "; ", so that buildFile can return them as a
// single message.
class CollectErrors : public google::protobuf::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const google::protobuf::Message*, ErrorLocation,
                const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename + ": " + element_name + ": " + message;
  }
  std::string text;
};

Status buildFile(google::protobuf::DescriptorPool& pool, const std::string& path,
                 std::span<const unsigned char> gzipped) {
  auto raw = gunzip(gzipped);
  if (!raw) return fail(std::move(raw).error().context(path));
  google::protobuf::FileDescriptorProto proto;
  if (!proto.ParseFromString(*raw)) return failf("{}: not a serialized FileDescriptorProto", path);
  // Imports are resolved by the name inside the descriptor, so it has to match the path used for
  // registration.
  if (proto.name() != path) return failf("{}: descriptor names the file {}", path, proto.name());
  CollectErrors errors;
  // Imports are looked up among the files already in this pool, which is why a file must come
  // after those it depends on.
  if (pool.BuildFileCollectingErrors(proto, &errors) == nullptr) {
    return failf("{}: {}", path, errors.text);
  }
  return {};
}

}  // namespace

struct Registry::Pool {
  google::protobuf::DescriptorPool pool;
  std::size_t built = 0;  // files_[0, built) are in the pool
  std::optional<Error> error;
};

Result<const google::protobuf::DescriptorPool*> Registry::pool() const {
  std::lock_guard lock(mu_);
  // The deleter is supplied here, where Pool is a complete type; a lambda without captures
  // converts to the function pointer.
  if (!pool_) pool_ = {new Pool(), [](Pool* p) { delete p; }};
  Pool& p = *pool_;
  // Resumes at the first file not yet handled: after two builds, a third registration decodes only
  // the third. A stored error ends the loop before it starts.
  for (; !p.error && p.built < files_.size(); ++p.built) {
    const auto& [path, gzipped] = files_[p.built];
    if (auto built = buildFile(p.pool, path, gzipped); !built) p.error = std::move(built).error();
  }
  if (p.error) return fail(*p.error);
  return &p.pool;
}

}  // namespace plova::protowire
