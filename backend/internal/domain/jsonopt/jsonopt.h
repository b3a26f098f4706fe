// The JSON encoding options that the backend's encoders share.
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
