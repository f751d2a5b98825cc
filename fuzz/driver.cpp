// A stand-in for libFuzzer's main where libFuzzer cannot be used (g++, or a
// clang whose standard library lacks std::expected). It replays every input
// of the corpus files and directories given, then feeds random mutations of
// them (bit flips, byte edits, cuts, splices, hostile varints) to the target
// until -max_total_time seconds have passed or -runs inputs were tried. It
// is not coverage-guided: it finds what random mutation finds.
//
// Flags as libFuzzer spells them: -max_total_time=S -runs=N -max_len=N
// -seed=N -artifact_prefix=P; other flags are ignored. On a sanitizer report
// the input is written to <artifact_prefix>crash-<n>.

#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input current;
std::string artifact_prefix;

void saveCurrent() {
  std::string path =
      artifact_prefix + "crash-" +
      std::to_string(std::hash<std::string>{}(std::string(current.begin(), current.end())));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(current.data()),
             static_cast<std::streamsize>(current.size()));
  std::fprintf(stderr, "driver: input written to %s\n", path.c_str());
}

void run(const Input& in) {
  current = in;
  LLVMFuzzerTestOneInput(current.data(), current.size());
}

bool flag(const char* arg, const char* name, std::string& value) {
  std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

void load(const std::filesystem::path& p, std::vector<Input>& corpus) {
  std::ifstream f(p, std::ios::binary);
  corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const Input kHostile[] = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},        // negative as int64
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // 11 bytes
    {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},                                      // 2^32 - 1
    {0x80, 0x80, 0x80, 0x80, 0x08},                                      // field number 2^28
    {0x0B},
    {0x0C},
    {0x0E},
    {0x4B},
    {0x4C},
    {0x00},
    {0x7F},
};

}  // namespace

int main(int argc, char** argv) {
  double max_time = 0;
  long runs = -1;
  std::size_t max_len = 4096;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (flag(argv[i], "-max_total_time", v)) {
      max_time = std::stod(v);
    } else if (flag(argv[i], "-runs", v)) {
      runs = std::stol(v);
    } else if (flag(argv[i], "-max_len", v)) {
      max_len = std::stoul(v);
    } else if (flag(argv[i], "-seed", v)) {
      seed = static_cast<unsigned>(std::stoul(v));
    } else if (flag(argv[i], "-artifact_prefix", v)) {
      artifact_prefix = v;
    } else if (argv[i][0] == '-') {
      continue;
    } else if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
        if (e.is_regular_file()) load(e.path(), corpus);
      }
    } else {
      load(argv[i], corpus);
    }
  }
  __sanitizer_set_death_callback(saveCurrent);
  std::fprintf(stderr, "driver: seed %u, %zu corpus inputs\n", seed, corpus.size());

  for (const auto& in : corpus) run(in);
  if (corpus.empty()) corpus.emplace_back();
  if (max_time <= 0 && runs < 0) return 0;  // replay only

  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n == 0 ? 1 : n)); };
  const auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (;; ++done) {
    if (runs >= 0 && done >= runs) break;
    if (max_time > 0 && (done & 255) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
            max_time) {
      break;
    }
    Input in = corpus[pick(corpus.size())];
    for (int k = 1 + static_cast<int>(pick(4)); k > 0; --k) {
      switch (pick(8)) {
        case 0:  // flip a bit
          if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // set a byte
          if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
          break;
        case 2:  // insert bytes
          in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), 1 + pick(4),
                    static_cast<std::uint8_t>(rng()));
          break;
        case 3:  // erase a stretch
          if (!in.empty()) {
            std::size_t at = pick(in.size());
            in.erase(in.begin() + static_cast<long>(at),
                     in.begin() + static_cast<long>(at + 1 + pick(in.size() - at)));
          }
          break;
        case 4:  // cut the end
          in.resize(pick(in.size() + 1));
          break;
        case 5: {  // a hostile varint
          const Input& h = kHostile[pick(std::size(kHostile))];
          in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), h.begin(), h.end());
          break;
        }
        case 6: {  // splice in a stretch of another input
          const Input& other = corpus[pick(corpus.size())];
          if (other.empty()) break;
          std::size_t from = pick(other.size());
          std::size_t len = 1 + pick(other.size() - from);
          in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)),
                    other.begin() + static_cast<long>(from),
                    other.begin() + static_cast<long>(from + len));
          break;
        }
        default:  // duplicate a stretch of itself
          if (!in.empty()) {
            std::size_t from = pick(in.size());
            Input part(in.begin() + static_cast<long>(from),
                       in.begin() + static_cast<long>(from + 1 + pick(in.size() - from)));
            in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), part.begin(),
                      part.end());
          }
      }
    }
    if (in.size() > max_len) in.resize(max_len);
    run(in);
  }
  std::fprintf(stderr, "driver: %ld mutated inputs, no failure\n", done);
  return 0;
}
