// The JSON encoding options that the backend's encoders share.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

namespace tessary::jsonopt {

struct EncodeOptions {
  // Members of maps are written in sorted key order, so equal values always
  // encode to equal bytes.
  bool deterministic = false;
};

// The shared option value: deterministic encoding on. Built once at start.
const EncodeOptions& Options();

}  // namespace tessary::jsonopt
