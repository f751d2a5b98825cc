// A stand-in for libFuzzer's main where libFuzzer cannot be used (g++, or a
// clang whose standard library lacks std::expected). It replays every input
// of the corpus files and directories given, then feeds random mutations of
// them (bit flips, byte edits, cuts, splices, hostile varints) to the target
// until -max_total_time seconds have passed or -runs inputs were tried. It
// is not coverage-guided: it finds what random mutation finds.
//
// Flags as libFuzzer spells them: -max_total_time=S -runs=N -max_len=N
// -seed=N -timeout=S -dict=FILE -artifact_prefix=P; other flags are ignored.
// Directories are read with their subdirectories. On a sanitizer report or
// an input running past the timeout the input is written to
// <artifact_prefix>crash-<n>. With -runs=0 it only replays.

#if defined(__SANITIZE_ADDRESS__)
#define PLOVA_DRIVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOVA_DRIVER_ASAN 1
#endif
#endif
#ifdef PLOVA_DRIVER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#include <unistd.h>

#include <csignal>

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

unsigned timeout_secs = 20;

void onTimeout(int) {
  std::fprintf(stderr, "driver: an input ran longer than %u s\n", timeout_secs);
  saveCurrent();
  std::_Exit(70);
}

void run(const Input& in) {
  current = in;
  ::alarm(timeout_secs);
  LLVMFuzzerTestOneInput(current.data(), current.size());
  ::alarm(0);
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A libFuzzer dictionary: one quoted token a line ("..." or name="..."),
// with \\, \" and \xNN escapes; comments start with #.
std::vector<Input> loadDict(const std::string& path) {
  std::vector<Input> tokens;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Input t;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close && hexDigit(line[i + 2]) >= 0 &&
            hexDigit(line[i + 3]) >= 0) {
          t.push_back(static_cast<std::uint8_t>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3])));
          i += 3;
          continue;
        }
        ++i;
      }
      t.push_back(static_cast<std::uint8_t>(line[i]));
    }
    if (!t.empty()) tokens.push_back(std::move(t));
  }
  return tokens;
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
  std::vector<Input> dict(std::begin(kHostile), std::end(kHostile));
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
    } else if (flag(argv[i], "-timeout", v)) {
      timeout_secs = static_cast<unsigned>(std::stoul(v));
    } else if (flag(argv[i], "-dict", v)) {
      auto tokens = loadDict(v);
      dict.insert(dict.end(), tokens.begin(), tokens.end());
    } else if (flag(argv[i], "-artifact_prefix", v)) {
      artifact_prefix = v;
    } else if (argv[i][0] == '-') {
      continue;
    } else if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) load(e.path(), corpus);
      }
    } else {
      load(argv[i], corpus);
    }
  }
#ifdef PLOVA_DRIVER_ASAN
  __sanitizer_set_death_callback(saveCurrent);
#endif
  std::signal(SIGALRM, onTimeout);
  std::fprintf(stderr, "driver: seed %u, %zu corpus inputs\n", seed, corpus.size());

  for (const auto& in : corpus) run(in);
  std::fprintf(stderr, "driver: %zu corpus inputs replayed\n", corpus.size());
  if (corpus.empty()) corpus.emplace_back();
  if (runs == 0 || (max_time <= 0 && runs < 0)) return 0;  // replay only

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
        case 5: {  // a dictionary token or a hostile varint
          const Input& h = dict[pick(dict.size())];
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
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "driver: %ld mutated inputs, no failure\n", done);
  std::fprintf(stderr, "stat::number_of_executed_units: %ld\n", done);
  std::fprintf(stderr, "stat::average_exec_per_sec: %.0f\n", secs > 0 ? done / secs : 0.0);
  return 0;
}
