// The diagnostics archive at the largest log directory that rotation allows: three logs of 5 MiB
// with three gzip generations each. Reports the archive's size; the upload holds it in memory.

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/common/utils/archive.h"
#include "pkg/diag/diag.h"

namespace {

constexpr int64_t kMaxLogSize = 5 * 1024 * 1024;
constexpr int kGenerations = 3;

// Lines shaped like the agent's, with varying numbers so that they compress as real logs do.
std::string LogText(std::mt19937& rng) {
  std::string out;
  while (static_cast<int64_t>(out.size()) < kMaxLogSize - 256) {
    out += fmt::format(
        "INFO   |2026/12/17 05:{:02}:{:02}.{:06} UTC| EndID:[{}] Features:[Enterprise:[example]"
        "[Example Inc] DeviceName:[laptop-{}] Config:[DeactivationConfig:[Allow]]]\n",
        rng() % 60, rng() % 60, rng() % 1000000, rng(), rng() % 1000);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void BM_CreateDiagDataFileAtTheRotationBound(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() / "diag-bench";
  std::filesystem::remove_all(root);
  const std::string logs = root + "/logs";
  const std::string tmp = root + "/tmp";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(tmp);
  std::mt19937 rng(42);
  for (const char* name : {"zeltd.log", "stderr.log", "tunnel.log"}) {
    const std::string path = logs + "/" + name;
    for (int g = 1; g <= kGenerations; g++) {
      WriteFile(path, LogText(rng));
      utils::GzipFile(path, fmt::format("{}.{}.gz", path, g));
    }
    WriteFile(path, LogText(rng));
  }

  diag::ManagerOpts o;
  o.productName = "velmoqiro";
  o.localLogDir = logs;
  o.tempDir = tmp;
  diag::Manager m(o);
  int64_t size = 0;
  for (auto _ : state) {
    auto file = m.CreateDiagDataFile(rt::Context::Background(), 1);
    if (!file) {
      state.SkipWithError(file.error().text().c_str());
      break;
    }
    struct stat st {};
    ::stat(file->path.c_str(), &st);
    size = st.st_size;
    file->cleanup();
  }
  state.counters["archive_bytes"] = static_cast<double>(size);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CreateDiagDataFileAtTheRotationBound)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
