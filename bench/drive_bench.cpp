// The drive backend of kiv-rdp on a local folder: an extending write in a
// folder of 100 000 files (the size cap is checked at every one), the cost of
// reading such a folder whole for comparison, and write and read throughput
// of a 200 MiB file through the device-redirection channel and the drive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/src/drive/drive.h"
#include "bridge/src/rdpdr/rdpdr.h"

namespace bridge {
namespace {

using namespace rdpdr;

constexpr uint64_t GiB = 1ull << 30;

struct Folder {
  explicit Folder(int files) {
    char tmpl[] = "/tmp/kiv-drive-bench.XXXXXX";
    path = ::mkdtemp(tmpl);
    for (int i = 0; i < files; ++i) {
      ::close(::open((path + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
    }
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string io_request(uint32_t file_id, uint32_t major) {
  std::string s("\x72\x44\x52\x49", 4);
  le(s, 1, 4);
  le(s, file_id, 4);
  le(s, 1, 4);
  le(s, major, 4);
  le(s, 0, 4);
  return s;
}

// A channel serving the folder, with one new file opened in it.
struct Served {
  Served(const std::string& root, uint64_t max_bytes)
      : channel(std::make_unique<Drive>(root, max_bytes), "KIV") {
    channel.with_drives(std::vector<std::pair<uint32_t, std::string>>{{1, "Kiv"}});
    std::string create = io_request(0, IRP_MJ_CREATE);
    create.append(4 + 8 + 4 + 4, '\0');
    le(create, 5, 4);  // FILE_OVERWRITE_IF
    le(create, 0, 4);
    std::string path("b\0e\0n\0c\0h\0", 10);
    le(create, path.size(), 4);
    create += path;
    file_id = std::get<DeviceCreateResponse>(channel.process(create).at(0)).file_id;
  }
  std::string write_pdu(uint64_t offset, size_t size) const {
    std::string w = io_request(file_id, IRP_MJ_WRITE);
    le(w, size, 4);
    le(w, offset, 8);
    w.append(20, '\0');
    w.append(size, 'k');
    return w;
  }
  std::string read_pdu(uint64_t offset, uint32_t size) const {
    std::string r = io_request(file_id, IRP_MJ_READ);
    le(r, size, 4);
    le(r, offset, 8);
    r.append(20, '\0');
    return r;
  }
  // Runs one request through the channel and encodes its reply: its IoStatus.
  uint32_t run(const std::string& pdu) {
    std::string wire = encode_pdu(channel.process(pdu).at(0));
    uint32_t status = 0;
    for (int i = 3; i >= 0; --i) status = status << 8 | static_cast<uint8_t>(wire[12 + i]);
    return status;
  }

  Rdpdr channel;
  uint32_t file_id = 0;
};

Folder& hundred_thousand() {
  static Folder folder(100000);
  return folder;
}

// The folder has not changed for a while: its listing is kept between checks.
void BM_ExtendingWrite_SettledFolder(benchmark::State& state) {
  Folder& folder = hundred_thousand();
  Served served(folder.path, GiB);
  // The first write reads the folder; once it has been still for 2 s, the
  // next one reads it again and trusts that listing from then on.
  uint64_t offset = 0;
  for (int warm = 0; warm < 2; ++warm, offset += 64 << 10) {
    served.run(served.write_pdu(offset, 64 << 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100 * (1 - warm)));
  }
  uint64_t written = 0;
  for (auto _ : state) {
    if (offset == 256 << 20) {  // keep the disk use bounded
      state.PauseTiming();
      std::filesystem::resize_file(folder.path + "/bench", 0);
      offset = 0;
      state.ResumeTiming();
    }
    if (uint32_t status = served.run(served.write_pdu(offset, 64 << 10)); status != 0) {
      state.SkipWithError(("refused " + std::to_string(status)).c_str());
      break;
    }
    offset += 64 << 10;
    written += 64 << 10;
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}

// Another file has just arrived in the folder: its listing is read again
// (the sizes of the files it already knew are kept).
void BM_ExtendingWrite_JustChangedFolder(benchmark::State& state) {
  Folder& folder = hundred_thousand();
  Served served(folder.path, GiB);
  uint64_t offset = 0;
  int arrivals = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = folder.path + "/arrived" + std::to_string(arrivals++);
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
    state.ResumeTiming();
    if (served.run(served.write_pdu(offset, 64 << 10)) != 0) state.SkipWithError("refused");
    offset += 64 << 10;
  }
}

// What every extending write would cost if the folder were read whole.
void BM_WholeFolderRead(benchmark::State& state) {
  Folder& folder = hundred_thousand();
  int root = ::open(folder.path.c_str(), O_PATH | O_DIRECTORY);
  for (auto _ : state) {
    FolderUsage fresh;
    benchmark::DoNotOptimize(fresh.measure(root, {}));
  }
  ::close(root);
}

void BM_WriteThenRead200MiB(benchmark::State& state) {
  constexpr size_t total = 200 << 20;
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Folder folder(0);
    Served served(folder.path, GiB);
    auto start = std::chrono::steady_clock::now();
    for (size_t offset = 0; offset < total; offset += piece) {
      if (served.run(served.write_pdu(offset, piece)) != 0) state.SkipWithError("write refused");
    }
    auto written = std::chrono::steady_clock::now();
    for (size_t offset = 0; offset < total; offset += piece) {
      if (served.run(served.read_pdu(offset, static_cast<uint32_t>(piece))) != 0) {
        state.SkipWithError("read failed");
      }
    }
    auto read = std::chrono::steady_clock::now();
    state.counters["write_MiB_per_s"] =
        200 / std::chrono::duration<double>(written - start).count();
    state.counters["read_MiB_per_s"] = 200 / std::chrono::duration<double>(read - written).count();
  }
}

BENCHMARK(BM_ExtendingWrite_SettledFolder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtendingWrite_JustChangedFolder)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_WholeFolderRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteThenRead200MiB)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bridge
