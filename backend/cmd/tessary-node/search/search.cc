// glob and grep over the walker.
#include "backend/cmd/tessary-node/search/search.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/attributes.h"
#include "backend/platform/io.h"

namespace tessary::node {

namespace {

bool IsBudgetEnd(const Error& e) { return e.Is(ErrSearchBudgetUsedUp()); }

// A listed file whose first read fails; never reaches the cloud (the file
// counts as skipped).
const Error& ErrUnreadable() {
  static const Error e = Error::New("not a readable file");
  return e;
}

// How common each byte is in source code and prose, 0 the rarest: the
// literal finder looks for the needle's rarest bytes, so that few places
// need the whole needle compared.
constexpr unsigned char kByteRank[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8, 199, 245,   9,  57,  74,  10,  11,
   12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,
  255, 164, 224, 205, 158, 165, 173, 227, 233, 234, 222, 169, 237, 207, 229, 226,
  209, 203, 198, 191, 185, 192, 179, 172, 178, 190, 212, 202, 221, 206, 223, 163,
  168, 213, 193, 219, 200, 232, 197, 195, 187, 220, 166, 184, 216, 201, 218, 217,
  210, 162, 214, 235, 228, 194, 183, 171, 196, 175, 167, 181, 188, 180, 155, 251,
  189, 247, 225, 243, 242, 254, 240, 231, 238, 249, 176, 215, 244, 236, 250, 246,
  241, 174, 248, 252, 253, 239, 208, 204, 211, 230, 177, 186, 170, 182, 161,  28,
  151, 144, 139, 133, 117,  99, 126, 143, 141, 123,  84,  79, 111,  95,  88, 147,
  124, 138, 129, 121, 150, 128, 149,  97, 116, 140, 125,  94, 137, 103,  92, 157,
  134, 113,  91, 105, 131, 101, 107, 130, 108, 132,  82,  80,  83,  90, 104,  86,
  102, 122, 106, 115, 112, 100, 118, 110, 154, 142,  85, 120, 136, 119, 114,  93,
   29,  30, 127, 146,  75,  78,  58,  56,  60,  66,  64,  52,  63,  51, 152, 135,
  159, 148,  61,  59,  54,  62, 109, 145,  98,  96,  55,  53,  31,  32,  33,  34,
  153,  89, 160,  87,  70,  77,  76,  73,  72,  71,  69,  68,  67,  65,  35,  81,
  156,  36,  37,  47,  48,  38,  49,  39,  40,  41,  42,  43,  44,  50,  45,  46,
};

unsigned Rank(char c) { return kByteRank[static_cast<unsigned char>(c)]; }

// Counts LF bytes sixteen at a time: line numbers need the count of every
// skipped run of lines.
int64_t CountLines(const char* p, const char* end) {
  int64_t n = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    // Per-byte counters in `acc` (each compare adds 1 where it matched), summed
    // before any can overflow.
    __m128i acc = zero;
    const char* stop = p + std::min<ptrdiff_t>((end - p) / 16, 255) * 16;
    for (; p < stop; p += 16)
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    __m128i sums = _mm_sad_epu8(acc, zero);
    n += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

// Splits decoded text into lines and hands them on (the GB18030 path; UTF-8
// files are split in place by the Scanner). With a prefilter (the
// expression in multi-line mode), whole runs of lines without a candidate
// match are skipped; a candidate is only a hint, the handler decides on the
// line itself.
class LineSplitter {
 public:
  LineSplitter(const Prefilter* prefilter, const LineHandler& line) : prefilter_(prefilter), line_(line) {}

  // False once the handler asked to stop.
  bool Feed(std::string_view data) {
    if (stopped_) return false;
    size_t pos = 0;
    if (!carry_.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(data);
        return true;
      }
      carry_.append(data.substr(0, nl));
      if (!Emit(carry_)) return false;
      carry_.clear();
      pos = nl + 1;
    }
    size_t last = data.rfind('\n');
    if (last == std::string_view::npos || last < pos) {
      carry_.append(data.substr(pos));
      return true;
    }
    if (!Block(data.substr(pos, last + 1 - pos))) return false;
    carry_.assign(data.substr(last + 1));
    return true;
  }

  // The last line, when it had no LF.
  void Finish() {
    if (!stopped_ && !carry_.empty()) Emit(carry_);
    carry_.clear();
  }

 private:
  bool Emit(std::string_view raw) {
    ++number_;
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (!line_(number_, raw)) stopped_ = true;
    return !stopped_;
  }

  // A run of whole lines, each ending in LF.
  bool Block(std::string_view block) {
    const bool skip_ahead = prefilter_ != nullptr && block.find('\r') == std::string_view::npos;
    size_t p = 0;
    while (p < block.size()) {
      size_t line_start = p;
      if (skip_ahead) {
        size_t s = prefilter_->Find(block, p);
        if (s == std::string_view::npos) {
          number_ += CountLines(block.data() + p, block.data() + block.size());
          return true;
        }
        if (s > p) {
          size_t nl = block.rfind('\n', s - 1);
          line_start = (nl == std::string_view::npos || nl < p) ? p : nl + 1;
        }
        number_ += CountLines(block.data() + p, block.data() + line_start);
      }
      size_t end = block.find('\n', line_start);
      if (!Emit(block.substr(line_start, end - line_start))) return false;
      p = end + 1;
    }
    return true;
  }

  const Prefilter* prefilter_;
  const LineHandler& line_;
  std::string carry_;
  int64_t number_ = 0;
  bool stopped_ = false;
};

// ICU's own substitution gives one U+FFFD per illegal sequence; the search
// promises one per undecodable byte.
void SubstitutePerByte(const void*, UConverterToUnicodeArgs* args, const char*, int32_t length,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i) ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

class Gb18030Decoder {
 public:
  Gb18030Decoder() {
    UErrorCode err = U_ZERO_ERROR;
    conv_ = ucnv_open("gb18030", &err);
    if (U_SUCCESS(err)) ucnv_setToUCallBack(conv_, SubstitutePerByte, nullptr, nullptr, nullptr, &err);
    ok_ = U_SUCCESS(err);
  }
  ~Gb18030Decoder() {
    if (conv_) ucnv_close(conv_);
  }
  bool ok() const { return ok_; }

  // Decodes `in` (the file's bytes in order; `flush` on the last piece) and
  // appends UTF-8 to `out`.
  void Decode(std::string_view in, bool flush, std::string& out) {
    const char* src = in.data();
    const char* src_end = in.data() + in.size();
    UChar buf[kGb18030Buffer];
    for (;;) {
      UChar* target = buf;
      UErrorCode err = U_ZERO_ERROR;
      ucnv_toUnicode(conv_, &target, buf + kGb18030Buffer, &src, src_end, nullptr, flush, &err);
      AppendUtf8(buf, target - buf, out);
      if (err != U_BUFFER_OVERFLOW_ERROR) break;
    }
  }

 private:
  static void AppendUtf8(const UChar* s, ptrdiff_t n, std::string& out) {
    for (ptrdiff_t i = 0; i < n; ++i) {
      uint32_t c = s[i];
      if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(s[i + 1])) {
        c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
        ++i;
      } else if (U16_IS_SURROGATE(c)) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }

  UConverter* conv_ = nullptr;
  bool ok_ = false;
};

// Reads through a byte limit, counting every byte read.
class LimitedReader {
 public:
  LimitedReader(int fd, int64_t limit) : fd_(fd), limit_(limit) {}
  // Appends up to `max` bytes to `buf`; 0 at the end, the limit or an error.
  size_t ReadInto(std::string& buf, size_t max) {
    int64_t room = limit_ - count_;
    if (done_) return 0;
    if (room <= 0) {
      done_ = true;
      return 0;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(max)));
    size_t got = 0;
    // The read fills what it returns; skip resize()'s zero fill.
    const size_t old = buf.size();
    buf.resize_and_overwrite(old + want, [&](char* data, size_t) {
      auto n = platform::ReadSome(fd_, std::span(data + old, want));
      failed_ = !n;
      got = n.value_or(0);
      return old + got;
    });
    if (got == 0) {
      done_ = true;  // the end, or a read error, which ends the scan quietly
      return 0;
    }
    count_ += got;
    return static_cast<size_t>(got);
  }
  int64_t count() const { return count_; }
  bool done() const { return done_; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  int64_t limit_;
  int64_t count_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// Reads files for a search, one at a time, keeping its buffers from one
// file to the next.
class Scanner {
 public:
  Result<int64_t> Scan(const platform::Fd& dir, std::string_view name, int64_t limit, const Prefilter* prefilter,
                       const LineHandler& line) {
    auto f = platform::OpenListedFileAt(dir, name);
    if (!f) return Fail(f.error());
    LimitedReader in(f->get(), limit);
    buf_.clear();
    Fill(in, kGrepBuffer);
    // A first read that fails: the entry is no longer a readable file (a
    // folder or a FIFO in its place since the listing).
    if (in.count() == 0 && in.failed()) return Fail(ErrUnreadable());
    int64_t n = Text(in, prefilter, line);
    if (buf_.capacity() > kKeptBuffer) std::string().swap(buf_);
    return n;
  }

 private:
  // A buffer grown past this by a long line is not kept for the next file.
  static constexpr size_t kKeptBuffer = 4 * kGrepBuffer;

  // Reads until the buffer holds `want` bytes or the file or the limit ends,
  // so a buffer that holds the file's last bytes is known to.
  static void FillTo(LimitedReader& in, std::string& buf, size_t want) {
    while (buf.size() < want && in.ReadInto(buf, want - buf.size()) > 0) {
    }
  }
  void Fill(LimitedReader& in, size_t want) { FillTo(in, buf_, want); }

  int64_t Text(LimitedReader& in, const Prefilter* prefilter, const LineHandler& line) {
    std::string_view head(buf_.data(), std::min(buf_.size(), kGrepPeek));
    if (std::memchr(head.data(), '\0', head.size()) != nullptr) return in.count();  // binary
    if (!utf8scan::Valid(TrimPartialRune(head))) return Gb18030(in, prefilter, line);
    number_ = 0;
    for (;;) {
      const bool last = in.done();
      size_t region = buf_.size();
      if (!last) {
        const void* nl = memrchr(buf_.data(), '\n', buf_.size());
        region = nl == nullptr ? 0 : static_cast<const char*>(nl) - buf_.data() + 1;
      }
      counted_ = 0;
      if (region > 0 && !Lines(region, prefilter, line)) return in.count();
      if (last) return in.count();
      // The lines of this region leave the buffer: their count cannot wait.
      number_ += CountLines(buf_.data() + counted_, buf_.data() + region);
      buf_.erase(0, region);
      Fill(in, buf_.size() + kGrepBuffer);
    }
  }

  // The lines of buf_[0, end): whole lines ending in LF, and at the file's
  // end a last line without one. Lines are counted only up to the ones
  // handed on; false once the handler asked to stop.
  bool Lines(size_t end, const Prefilter* prefilter, const LineHandler& line) {
    const char* d = buf_.data();
    const std::string_view block(d, end);
    const bool skip_ahead =
        prefilter != nullptr && (prefilter->IgnoresCarriageReturns() || std::memchr(d, '\r', end) == nullptr);
    size_t p = 0;
    while (p < end) {
      size_t start = p;
      if (skip_ahead) {
        size_t s = prefilter->Find(block, p);
        if (s == std::string_view::npos) return true;
        if (s > p) {
          const void* nl = memrchr(d + p, '\n', s - p);
          start = nl == nullptr ? p : static_cast<const char*>(nl) - d + 1;
        }
      }
      const void* nl = std::memchr(d + start, '\n', end - start);
      const size_t stop = nl == nullptr ? end : static_cast<const char*>(nl) - d;
      number_ += CountLines(d + counted_, d + start) + 1;
      counted_ = nl == nullptr ? end : stop + 1;
      std::string_view raw(d + start, stop - start);
      while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (!line(number_, raw)) return false;
      p = counted_;
    }
    return true;
  }

  int64_t Gb18030(LimitedReader& in, const Prefilter* prefilter, const LineHandler& line) {
    Gb18030Decoder dec;
    if (!dec.ok()) return in.count();
    LineSplitter lines(prefilter, line);
    for (;;) {
      const bool last = buf_.empty();
      for (size_t off = 0; off < buf_.size() || last; off += kGb18030Buffer) {
        std::string_view piece = last ? std::string_view() : std::string_view(buf_).substr(off, kGb18030Buffer);
        text_.clear();
        dec.Decode(piece, last, text_);
        if (!lines.Feed(text_)) return in.count();
        if (last) break;
      }
      if (last) break;
      buf_.clear();
      in.ReadInto(buf_, kGrepBuffer);
    }
    lines.Finish();
    return in.count();
  }

  std::string buf_;
  std::string text_;
  int64_t number_ = 0;  // lines before buf_[counted_]
  size_t counted_ = 0;
};

}  // namespace

std::string_view TrimPartialRune(std::string_view data) {
  const size_t n = data.size();
  size_t i = n;
  size_t looked = 0;
  while (i > 0 && looked < 3 && (static_cast<unsigned char>(data[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++looked;
  }
  if (i == 0) return data;
  const unsigned char lead = static_cast<unsigned char>(data[i - 1]);
  size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (lead >= 0xF5) need = 0;
  const size_t have = n - (i - 1);
  if (need == 0 || have >= need) return data;
  // The bytes present must be valid so far.
  if (have >= 2) {
    const unsigned char b1 = static_cast<unsigned char>(data[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return data;
  }
  return data.substr(0, i - 1);
}

Result<std::vector<domain::WildcardPattern>> Patterns(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::vector<domain::WildcardPattern> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    auto c = domain::WildcardPattern::Compile(p);
    if (!c) return Fail(FileError(kCodeBadPattern, kMsgBadGlob));
    out.push_back(std::move(*c));
  }
  return out;
}

bool MatchAny(const std::vector<domain::WildcardPattern>& compiled, std::string_view path) {
  for (const auto& p : compiled)
    if (p.Match(path)) return true;
  return false;
}

Result<pb::GlobResponse> Glob(FileOps& files, const Context& ctx, const pb::GlobRequest& req) {
  auto compiled = Patterns(req.patterns());
  if (!compiled) return Fail(compiled.error());
  auto w = files.MakeWalker(ctx, req.root(), ReadableOf(req.readable()), req.has_budget() ? &req.budget() : nullptr, false);
  if (!w) return Fail(w.error());
  pb::GlobResponse reply;
  Status st = w->Walk([&](const WalkEntry& e) -> Status {
    if (e.dir || !MatchAny(*compiled, e.path)) return {};
    if (req.limit() > 0 && reply.paths_size() >= req.limit()) return Fail(ErrSearchBudgetUsedUp());
    reply.add_paths(w->Reported(e.path));
    return {};
  });
  w->Close();
  if (!st) {
    if (!IsBudgetEnd(st.error())) return Fail(Classify(st.error()));
    reply.set_more(true);
  }
  return reply;
}

namespace {

std::string ExpressionText(const pb::GrepRequest& req) {
  std::string text = req.ignore_case() ? "(?i)" : "";
  bool first = true;
  for (const auto& p : req.patterns()) {
    if (!first) text += "|";
    first = false;
    text += "(?:" + (req.literal() ? RE2::QuoteMeta(p) : p) + ")";
  }
  return text;
}

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);  // RE2 writes nothing on stderr
  return o;
}

}  // namespace

Result<std::unique_ptr<RE2>> GrepExpression(const pb::GrepRequest& req) {
  auto re = std::make_unique<RE2>(ExpressionText(req), QuietOptions());
  if (!re->ok()) return Fail(FileError(kCodeBadPattern, re->error()));
  return re;
}

LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  const size_t m = needle_.size();
  for (size_t i = 1; i < m; ++i)
    if (Rank(needle_[i]) < Rank(needle_[first_])) first_ = i;
  second_ = first_ == 0 && m > 1 ? 1 : 0;
  for (size_t i = 0; i < m; ++i)
    if (i != first_ && Rank(needle_[i]) < Rank(needle_[second_])) second_ = i;
#if defined(__x86_64__)
  avx2_ = __builtin_cpu_supports("avx2");
#endif
}

size_t LiteralFinder::Find(std::string_view hay, size_t from) const {
  const size_t m = needle_.size();
  const size_t n = hay.size();
  if (from > n || n - from < m) return std::string_view::npos;
  if (m == 0) return from;
  const char* h = hay.data();
  if (m == 1) {
    const void* hit = std::memchr(h + from, needle_[0], n - from);
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - h;
  }
  const size_t last = n - m;  // the last place the needle can start
#if defined(__x86_64__)
  if (avx2_) return Avx2(h, from, last, n);
#endif
#if defined(__SSE2__)
  return Sse2(h, from, last, n);
#else
  return Scalar(h, from, last);
#endif
}

size_t LiteralFinder::Scalar(const char* h, size_t p, size_t last) const {
  const char rare = needle_[first_];
  while (p <= last) {
    const void* hit = std::memchr(h + p + first_, rare, last - p + 1);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - h) - first_;
    if (std::memcmp(h + at, needle_.data(), needle_.size()) == 0) return at;
    p = at + 1;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
size_t LiteralFinder::Sse2(const char* h, size_t p, size_t last, size_t n) const {
  const __m128i a = _mm_set1_epi8(needle_[first_]);
  const __m128i b = _mm_set1_epi8(needle_[second_]);
  const size_t reach = std::max(first_, second_) + 16;  // bytes a step loads past `p`
  for (; p + reach <= n; p += 16) {
    const __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + first_)), a);
    const __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + second_)), b);
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(x, y))); mask != 0; mask &= mask - 1) {
      const size_t at = p + static_cast<size_t>(__builtin_ctz(mask));
      if (at > last) return std::string_view::npos;
      if (std::memcmp(h + at, needle_.data(), needle_.size()) == 0) return at;
    }
  }
  return Scalar(h, p, last);
}
#else
size_t LiteralFinder::Sse2(const char* h, size_t p, size_t last, size_t) const { return Scalar(h, p, last); }
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t LiteralFinder::Avx2(const char* h, size_t p, size_t last, size_t n) const {
  const __m256i a = _mm256_set1_epi8(needle_[first_]);
  const __m256i b = _mm256_set1_epi8(needle_[second_]);
  const size_t reach = std::max(first_, second_) + 32;
  for (; p + reach <= n; p += 32) {
    const __m256i x = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + first_)), a);
    const __m256i y = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + second_)), b);
    for (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(x, y))); mask != 0;
         mask &= mask - 1) {
      const size_t at = p + static_cast<size_t>(__builtin_ctz(mask));
      if (at > last) return std::string_view::npos;
      if (std::memcmp(h + at, needle_.data(), needle_.size()) == 0) return at;
    }
  }
  return Sse2(h, p, last, n);
}
#else
size_t LiteralFinder::Avx2(const char* h, size_t p, size_t last, size_t n) const { return Sse2(h, p, last, n); }
#endif

size_t Prefilter::Find(std::string_view block, size_t from) const {
  if (multi_ == nullptr) return literal_->Find(block, from);
  re2::StringPiece m;
  if (!multi_->Match(re2::StringPiece(block.data(), block.size()), from, block.size(), RE2::UNANCHORED, &m, 1))
    return std::string_view::npos;
  return static_cast<size_t>(m.data() - block.data());
}

Result<int64_t> GrepFile(const platform::Fd& dir, std::string_view name, int64_t limit, const Prefilter* prefilter,
                         const LineHandler& line) {
  Scanner scanner;
  return scanner.Scan(dir, name, limit, prefilter, line);
}

namespace {

// What one thread of a grep matches with. RE2 objects may be shared, but
// threads matching with one contend for its cache, so each has its own.
struct Matcher {
  std::unique_ptr<RE2> expr;
  std::unique_ptr<RE2> multi;
  std::optional<Prefilter> pre;

  explicit Matcher(const pb::GrepRequest& req)
      : expr(std::make_unique<RE2>(ExpressionText(req), QuietOptions())),
        // The same expression in multi-line mode finds candidate lines inside
        // a whole buffer; the line itself is then matched with the real one.
        multi(std::make_unique<RE2>("(?m)" + ExpressionText(req), QuietOptions())) {
    if (req.literal() && !req.ignore_case() && req.patterns_size() == 1 && !req.patterns(0).empty())
      pre.emplace(req.patterns(0));
    else if (multi->ok() && !req.patterns().empty())
      pre.emplace(multi.get());
  }
  const Prefilter* prefilter() const { return pre ? &*pre : nullptr; }
};

struct Found {
  int64_t line;
  std::string text;  // valid UTF-8
};

// One file of the walk: read on whichever thread is free, taken into the
// answer in walk order.
struct FileJob {
  std::shared_ptr<const platform::Fd> dir;
  std::string name;
  std::string path;  // relative to the start
  int64_t limit = 0;  // the byte budget it is read under
  bool unread = false;  // the budget was gone when it was walked
  // What reading it gave.
  bool failed = false;  // could not be opened or read: skipped
  int64_t read = 0;
  std::string reported;  // the path in the reply, made with the first match
  std::vector<Found> found;
  // Who reads it: the first to claim it.
  std::atomic<int> state{kQueued};
  static constexpr int kQueued = 0, kRunning = 1, kDone = 2;
  bool Claim() {
    int queued = kQueued;
    return state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire);
  }
  bool done() const { return state.load(std::memory_order_acquire) == kDone; }
};

// An entry of the answer in walk order: a file, or a path to skip.
struct Step {
  std::shared_ptr<FileJob> job;
  std::string skipped;
  bool new_folder = false;  // the first file of its folder in the window
};

// One grep: the walk hands it files in order; threads read them ahead; the
// walking thread takes each into the answer in order, exactly as a search
// that reads each file in turn would.
class GrepRun {
 public:
  GrepRun(const pb::GrepRequest& req, Walker& walker, const pb::Budget* budget, int threads, size_t window,
          size_t max_text)
      : req_(req),
        walker_(walker),
        max_files_(budget ? budget->max_files() : 0),
        bytes_left_(budget ? budget->max_bytes() : 0),
        max_workers_(threads > 1 ? threads : 0),
        window_(std::max<size_t>(window, 1)),
        max_text_(max_text),
        own_(req) {}
  ~GrepRun() { Stop(); }
  GrepRun(const GrepRun&) = delete;
  GrepRun& operator=(const GrepRun&) = delete;

  // A file of the walk; the budget end once the answer is complete.
  Status File(const WalkEntry& e) {
    auto job = std::make_shared<FileJob>();
    job->dir = *e.shared_parent;
    job->name = std::string(e.name);
    job->path = std::string(e.path);
    job->limit = bytes_left_;
    // The budget only shrinks: a file walked after it ran out ends the
    // answer unread.
    job->unread = scanned_ >= max_files_ || bytes_left_ < 1;
    if (job->unread || max_workers_ == 0) {
      job->Claim();
      if (!job->unread) Read(*job, own_scanner_, own_);
      job->state.store(FileJob::kDone, std::memory_order_relaxed);
    } else {
      unpublished_.push_back(job);
      if (unpublished_.size() >= kGrepHandOver) Publish();
    }
    const bool new_folder = steps_.empty() || last_dir_ != job->dir.get();
    last_dir_ = job->dir.get();
    folders_ += new_folder;
    steps_.push_back(Step{std::move(job), {}, new_folder});
    return Advance(false);
  }

  // Hands the files walked since the last time to the reading threads, a
  // few at a time so that the lock is taken once for several.
  void Publish() {
    if (unpublished_.empty()) return;
    bool more;
    {
      std::lock_guard lock(mu_);
      for (auto& j : unpublished_) pending_.push_back(std::move(j));
      // One more thread for every batch of files waiting: threads beyond
      // what the walk keeps busy only sleep and wake, and a wake costs more
      // than reading a small file.
      const size_t awake = workers_.size() - idle_;
      more = pending_.size() >= kGrepWakeBatch * (awake + 1);
    }
    unpublished_.clear();
    if (more) Wake();
  }

  // Work of the walk itself (folders listed ahead), before any file.
  void Help(std::function<void()> work) {
    bool more;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(work));
      more = workers_.size() == idle_ && tasks_.size() >= kGrepWakeFolders;
    }
    if (more) Wake();
  }
  bool helped() const { return max_workers_ > 0; }

  // A path the walk or the grep skips, in its place in walk order.
  void Skip(std::string_view path) {
    if (steps_.empty())
      walker_.Skip(path);
    else
      steps_.push_back(Step{nullptr, std::string(path)});
  }

  // Takes every file walked so far into the answer.
  Status Drain() {
    Publish();
    work_.notify_all();
    return Advance(true);
  }

  // Ends the reading threads; files not yet read stay unread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    workers_.clear();
  }

  bool ended() const { return ended_; }
  int64_t scanned() const { return scanned_; }
  pb::GrepResponse& reply() { return reply_; }

 private:
  // Takes the steps at the front whose files are read; with `all`, or while
  // the window is full, waits for the first file (or reads it here).
  Status Advance(bool all) {
    while (!steps_.empty()) {
      Step& s = steps_.front();
      if (!s.job) {
        walker_.Skip(s.skipped);
        steps_.pop_front();
        continue;
      }
      if (!s.job->done()) {
        if (!all && steps_.size() < window_ && folders_ < kGrepFoldersOpen) return {};
        Done(*s.job);
      }
      const bool go = Take(*s.job);
      folders_ -= s.new_folder;
      steps_.pop_front();
      if (!go) {
        ended_ = true;
        return Fail(ErrSearchBudgetUsedUp());
      }
    }
    return {};
  }

  // The file read: here, unless another thread has it (a file the window
  // has filled behind is most likely a large one, better waited for than
  // read twice).
  void Done(FileJob& job) {
    Publish();
    if (job.Claim()) {
      Read(job, own_scanner_, own_);
      job.state.store(FileJob::kDone, std::memory_order_relaxed);
      return;
    }
    for (int s = job.state.load(std::memory_order_acquire); s != FileJob::kDone;
         s = job.state.load(std::memory_order_acquire))
      job.state.wait(s, std::memory_order_acquire);
  }

  // The file's matching lines, as many as may still reach the answer.
  void Read(FileJob& job, Scanner& scanner, const Matcher& m) {
    const int64_t limit = req_.limit();
    size_t text = 0;
    auto n = scanner.Scan(*job.dir, job.name, job.limit, m.prefilter(), [&](int64_t number, std::string_view line) {
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *m.expr)) return true;
      if (job.reported.empty()) job.reported = walker_.Reported(job.path);
      // Lines of a UTF-8 file may still hold invalid bytes further down;
      // the reply can only carry valid UTF-8.
      std::string valid = utf8scan::Valid(line) ? std::string(line) : utf8scan::Sanitize(line);
      text += valid.size() + job.reported.size();
      job.found.push_back(Found{number, std::move(valid)});
      // Enough once this file alone is sure to end the answer; what is
      // already taken only grows, so the test never stops a file early.
      if (limit >= 1 && static_cast<int64_t>(job.found.size()) > limit - taken_matches_.load()) return false;
      return text + taken_text_.load() <= max_text_;
    });
    if (n)
      job.read = *n;
    else
      job.failed = true;
  }

  // Takes one read file into the answer; false when the answer ends with it.
  bool Take(FileJob& job) {
    if (job.unread || scanned_ >= max_files_ || bytes_left_ < 1) return false;
    if (job.failed) {
      walker_.Skip(job.path);
      return true;
    }
    // Read ahead under a larger budget and ran into what is left: read it
    // again under the budget it really has (a file that stayed under it
    // read exactly what it would have).
    if (job.limit != bytes_left_ && job.read >= bytes_left_) {
      job.limit = bytes_left_;
      job.read = 0;
      job.found.clear();
      Read(job, own_scanner_, own_);
      if (job.failed) {
        walker_.Skip(job.path);
        return true;
      }
    }
    bool end = false;
    for (auto& f : job.found) {
      if (req_.limit() >= 1 && reply_.matches_size() >= req_.limit()) {
        reply_.set_limit_reached(true);
        end = true;
        break;
      }
      if (reply_text_ + f.text.size() + job.reported.size() > max_text_) {
        end = true;
        break;
      }
      reply_text_ += f.text.size() + job.reported.size();
      auto* m = reply_.add_matches();
      m->set_path(job.reported);
      m->set_line(static_cast<int32_t>(std::min<int64_t>(f.line, INT32_MAX)));
      m->set_text(std::move(f.text));
    }
    ++scanned_;
    bytes_left_ -= job.read;
    taken_matches_.store(reply_.matches_size());
    taken_text_.store(reply_text_);
    return !end;
  }

  // Wakes a sleeping reading thread, or starts one.
  void Wake() {
    bool sleeping;
    {
      std::lock_guard lock(mu_);
      sleeping = idle_ > 0;
    }
    if (sleeping)
      work_.notify_one();
    else if (workers_.size() < max_workers_)
      Spawn();
  }

  void Spawn() {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      max_workers_ = workers_.size();  // no more threads: the walking thread reads what is left
    }
  }

  void Work() {
    Scanner scanner;
    const Matcher m(req_);
    std::vector<std::shared_ptr<FileJob>> jobs;
    for (;;) {
      std::function<void()> task;
      jobs.clear();
      {
        std::unique_lock lock(mu_);
        ++idle_;
        work_.wait(lock, [&] { return stop_ || !tasks_.empty() || !pending_.empty(); });
        --idle_;
        if (stop_) return;
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          // A few in order; one that the walking thread needs before this
          // thread gets to it, it takes itself.
          for (size_t k = 0; k < kGrepHandOver && !pending_.empty(); ++k) {
            jobs.push_back(std::move(pending_.front()));
            pending_.pop_front();
          }
        }
      }
      if (task) {
        task();
        continue;
      }
      for (auto& job : jobs) {
        if (!job->Claim()) continue;  // the walking thread read it first
        Read(*job, scanner, m);
        job->state.store(FileJob::kDone, std::memory_order_release);
        job->state.notify_one();
      }
    }
  }

  const pb::GrepRequest& req_;
  Walker& walker_;
  const int64_t max_files_;
  int64_t bytes_left_;
  size_t max_workers_;
  const size_t window_;
  const size_t max_text_;
  Matcher own_;
  Scanner own_scanner_;

  // The walking thread's own: the steps not yet taken and the answer.
  std::deque<Step> steps_;
  const platform::Fd* last_dir_ = nullptr;
  size_t folders_ = 0;  // folders the files in steps_ hold open
  std::vector<std::shared_ptr<FileJob>> unpublished_;
  pb::GrepResponse reply_;
  int64_t scanned_ = 0;
  size_t reply_text_ = 0;
  bool ended_ = false;
  // What the answer holds, for the readers' early stop.
  std::atomic<int64_t> taken_matches_{0};
  std::atomic<size_t> taken_text_{0};

  std::mutex mu_;  // guards tasks_, pending_ and stop_
  std::deque<std::function<void()>> tasks_;
  std::deque<std::shared_ptr<FileJob>> pending_;
  bool stop_ = false;
  size_t idle_ = 0;  // reading threads asleep
  std::condition_variable work_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

int GrepThreads(const SearchOptions& opts) {
  if (opts.threads > 0) return std::min(opts.threads, kGrepThreadsMax);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cores), 1, kGrepThreads);
}

}  // namespace

Result<pb::GrepResponse> Grep(FileOps& files, const Context& ctx, const pb::GrepRequest& req,
                              const SearchOptions& opts) {
  auto expr = GrepExpression(req);
  if (!expr) return Fail(expr.error());
  auto includes = Patterns(req.includes());
  if (!includes) return Fail(includes.error());
  const pb::Budget* budget = req.has_budget() ? &req.budget() : nullptr;
  auto w = files.MakeWalker(ctx, req.root(), ReadableOf(req.readable()), budget, true);
  if (!w) return Fail(w.error());
  if (opts.now) w->SetClock(opts.now);
  std::function<std::uint32_t(const platform::Fd&, std::string_view)> attributes =
      opts.attributes ? opts.attributes : platform::PlaceholderAttributes;

  GrepRun run(req, *w, budget, GrepThreads(opts), opts.window, opts.max_reply_text);
  w->DeferSkips([&](std::string_view path) { run.Skip(path); });
  if (run.helped()) w->ReadAhead([&](std::function<void()> work) { run.Help(std::move(work)); });
  Status st = w->Walk([&](const WalkEntry& e) -> Status {
    if (e.dir) return {};
    if (!includes->empty() && !MatchAny(*includes, e.path)) return {};
    if ((attributes(*e.parent, e.name) & platform::kPlaceholderMask) != 0) {
      run.Skip(e.path);
      return {};
    }
    return run.File(e);
  });
  // The walk stopped on its own (done, or the time is up): what it walked
  // is read and taken in. A cancelled search fails as it stands.
  if (!run.ended() && (st || IsBudgetEnd(st.error()))) {
    Status drained = run.Drain();
    if (st) st = drained;
  }
  run.Stop();
  w->Close();
  if (!st && !IsBudgetEnd(st.error())) return Fail(Classify(st.error()));
  pb::GrepResponse& reply = run.reply();
  reply.set_complete(static_cast<bool>(st));
  reply.set_scanned_files(static_cast<int32_t>(std::min<int64_t>(run.scanned(), INT32_MAX)));
  reply.set_skipped_files(static_cast<int32_t>(std::min<int64_t>(w->skipped(), INT32_MAX)));
  for (const auto& p : w->skipped_paths()) reply.add_skipped(p);
  return std::move(reply);
}

}  // namespace tessary::node
