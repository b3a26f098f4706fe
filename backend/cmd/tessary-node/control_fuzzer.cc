// Fuzzes the desktop channel's input: the bytes are the node's standard
// input, split into lines by the line reader, each line decoded as a
// request; a proxy line's text also goes through the proxy parser.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/internal/protocol/desktopchannel/line_reader.h"
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::fuzzseed::WriteIfAsked({
      "{\"method\":\"proxy\",\"params\":{\"proxy\":\"socks5h://u:p@127.0.0.1:1080\"}}\n",
      "{\"id\":1,\"method\":\"status\"}\r\n{\"ID\":2,\"METHOD\":\"pair\",\"params\":{\"code\":\"ABCD\"}}\n",
      "{\"id\":3,\"method\":\"account\",\"params\":{\"account\":\"alice\",\"token\":\"t\",\"unavailable\":true}}",
      "{\"id\":4,\"method\":\"read\",\"params\":{\"path\":\"/tmp/x\",\"offset\":1,\"length\":3}}\n",
      "{\"id\":1.0}\n[1]\nnull\n{\"id\":\"1\"}\n{\"params\":[]}\n",
      "{\"method\":\"proxy\",\"params\":{\"proxy\":\"http://[::1]:3128/\"}}\n",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("control-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  tessary::desktopchannel::LineReader lines(fd, tessary::desktopchannel::kNodeInput);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    auto req = tessary::desktopchannel::DecodeRequest(**line);
    if (req && req->method == "proxy") (void)tessary::node::UseProxy(req->params.proxy);
  }
  (void)tessary::node::UseProxy("");
  ::close(fd);
  return 0;
}
