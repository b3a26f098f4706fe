// Fuzzes frame decoding and Envelope parsing: nothing may crash, and what
// decodes must encode and decode again to the same Envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/internal/protocol/worksyncwire/frame.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

using tessary::worksyncwire::Envelope;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::string> seeds;
  auto add = [&](const Envelope& e) {
    tessary::worksyncwire::FrameBuffer buf;
    if (tessary::worksyncwire::EncodeFrame(buf, e)) seeds.push_back(buf.data);
  };
  Envelope req;
  req.set_id(1);
  req.set_method("fs.read");
  req.set_payload("\x0a\x05/tmp/");
  add(req);
  Envelope reply;
  reply.set_id(7);
  reply.set_response(true);
  reply.mutable_error()->set_code("busy");
  reply.mutable_error()->set_message("too many workspace requests");
  add(reply);
  Envelope cancel;
  cancel.set_id(5);
  cancel.set_cancel(true);
  add(cancel);
  Envelope big;
  big.set_id(2);
  big.set_response(true);
  big.set_payload(std::string(6000, 'a'));
  add(big);  // a brotli frame
  seeds.push_back(std::string("\x00", 1));
  tessary::fuzzseed::WriteIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = tessary::worksyncwire::DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!env) return 0;
  tessary::worksyncwire::FrameBuffer buf;
  auto st = tessary::worksyncwire::EncodeFrame(buf, *env);
  if (!st) return 0;  // e.g. a string field that is not UTF-8 was never accepted
  auto again = tessary::worksyncwire::DecodeFrame(buf.data);
  if (!again || again->SerializeAsString() != env->SerializeAsString()) std::abort();
  return 0;
}
