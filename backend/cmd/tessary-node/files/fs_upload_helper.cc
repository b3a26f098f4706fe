// Test helper: uploads a file through the node's file layer in chunks and
// says "chunk N" on stdout after each one, then waits for a line on stdin
// before the next; the crash test kills it between two chunks.
//
// Usage: fs_upload_helper DATA_DIR SHARED_FOLDER TARGET_PATH CHUNKS CHUNK_BYTES
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/files/write.h"

int main(int argc, char** argv) {
  using namespace tessary::node;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DATA SHARED TARGET CHUNKS BYTES\n", argv[0]);
    return 2;
  }
  auto writes = Writes::Create(argv[1]);
  Grants roots("");
  roots.Set({argv[2]});
  FileOps files(roots, *writes);
  const int chunks = std::atoi(argv[4]);
  const std::string data(static_cast<size_t>(std::atol(argv[5])), 'n');
  std::string handle;
  for (int i = 0; i < chunks; ++i) {
    pb::WriteRequest req;
    req.set_path(argv[3]);
    req.set_handle(handle);
    req.set_data(data);
    req.set_more(i + 1 < chunks);
    auto r = files.Write(req);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().what());
      return 1;
    }
    handle = r->handle();
    std::printf("chunk %d\n", i + 1);
    std::fflush(stdout);
    std::string line;
    if (i + 1 < chunks && !std::getline(std::cin, line)) return 0;
  }
  return 0;
}
