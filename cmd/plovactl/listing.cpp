/*
 * Connects plovactl to the API server, fetches lists, and lays out table text. connect yields the
 * client that listAll queries; failures travel back as Result values, while alignColumns works on
 * cells alone.
 */
#include "cmd/plovactl/listing.h"

#include <algorithm>

#include "lib/kube/environment.h"
#include "lib/kube/load_config.h"

namespace plova::ctl {

Result<std::unique_ptr<kube::KubeClient>> connect(const std::string& kubeconfig) {
  kube::RestConfig config = PLOVA_TRY(
      kube::configForSetting(kubeconfig, kube::Environment::fromProcess(), kube::LoadOptions{}));
  kube::TransportOptions transport;
  transport.user_agent = "plovactl";
  return kube::KubeClient::fromConfig(std::move(config), transport);
}

Result<nlohmann::json> listAll(kube::KubeClient& client, const kube::Context& ctx,
                               const kube::GroupVersionKind& gvk, std::string_view what) {
  auto listed = client.list(ctx, gvk);
  if (!listed) return fail(listed.error().context(fmt::format("unable to list {}", what)));
  // With "items" missing or not an array, an empty one takes its place, so decodeItems can call
  // at("items") and loop zero times.
  if (!listed->contains("items") || !(*listed)["items"].is_array()) {
    (*listed)["items"] = nlohmann::json::array();
  }
  return listed;
}

std::string alignColumns(const std::vector<std::vector<std::string>>& cells) {
  if (cells.empty()) return "";
  static const std::string kEmpty = "-";
  const auto shown = [](const std::string& c) -> const std::string& {
    return c.empty() ? kEmpty : c;
  };
  // Sized from the first row and indexed by the others, so no row may hold more cells than the
  // header.
  std::vector<std::size_t> widths(cells.front().size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], shown(line[i]).size());
    }
  }
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += shown(line[i]);
      // Pads to the column width plus three: in a column 5 wide, "ab" gets 5 - 2 + 3 = 6 blanks.
      // The last cell is not padded.
      if (i + 1 < line.size()) text.append(widths[i] - shown(line[i]).size() + 3, ' ');
    }
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace plova::ctl
