// store_tool write <file> <serial>   reads a device record as JSON on stdin and stores it
// store_tool read <file> <serial>    prints the stored device record as JSON
// Exit status: 0 done, 1 failure, 2 usage, 3 the file is not a record of this serial.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "pkg/store/store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s write|read <file> <serial>\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  store::HandlerOpts opts;
  opts.ZeltAgentDataFilePath = argv[2];
  opts.KeyMaterial = argv[3];
  auto handler = store::NewHandler(std::move(opts));
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().text().c_str());
    return 1;
  }
  const rt::Context ctx;
  if (cmd == "write") {
    const std::string in(std::istreambuf_iterator<char>(std::cin), {});
    auto record = jsonx::Decode<zeltagent::Data>(in);
    if (!record) {
      std::fprintf(stderr, "%s\n", record.error().text().c_str());
      return 1;
    }
    if (auto err = (*handler)->SetZeltAgentData(ctx, *record)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "read") {
    auto record = (*handler)->GetZeltAgentData(ctx);
    if (!record) {
      std::fprintf(stderr, "%s\n", record.error().text().c_str());
      return store::IsUnreadable(record.error()) ? 3 : 1;
    }
    std::printf("%s\n", jsonx::Encode(*record).c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
