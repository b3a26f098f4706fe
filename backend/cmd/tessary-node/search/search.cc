// glob and grep over the walker.
#include "backend/cmd/tessary-node/search/search.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/attributes.h"
#include "backend/platform/io.h"

namespace tessary::node {

namespace {

bool IsBudgetEnd(const Error& e) { return e.Is(ErrSearchBudgetUsedUp()); }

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

// Splits decoded or raw text into lines and hands them on. With a
// prefilter (the expression in multi-line mode), whole runs of lines
// without a candidate match are skipped; a candidate is only a hint, the
// handler decides on the line itself.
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
    if (room <= 0 || done_) return 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(max)));
    size_t got = 0;
    // The read fills what it returns; skip resize()'s zero fill.
    const size_t old = buf.size();
    buf.resize_and_overwrite(old + want, [&](char* data, size_t) {
      got = platform::ReadSome(fd_, std::span(data + old, want)).value_or(0);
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

 private:
  int fd_;
  int64_t limit_;
  int64_t count_ = 0;
  bool done_ = false;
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

size_t Prefilter::Find(std::string_view block, size_t from) const {
  if (multi_ == nullptr) {
    const void* hit = memmem(block.data() + from, block.size() - from, literal_.data(), literal_.size());
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - block.data();
  }
  re2::StringPiece m;
  if (!multi_->Match(re2::StringPiece(block.data(), block.size()), from, block.size(), RE2::UNANCHORED, &m, 1))
    return std::string_view::npos;
  return static_cast<size_t>(m.data() - block.data());
}

Result<int64_t> GrepFile(const platform::Fd& dir, std::string_view name, int64_t limit, const Prefilter* prefilter,
                         const LineHandler& line) {
  auto f = platform::OpenRegularAt(dir, name);
  if (!f) return Fail(f.error());
  LimitedReader in(f->fd.get(), limit);
  std::string buf;
  buf.reserve(kGrepBuffer);
  while (buf.size() < kGrepPeek && in.ReadInto(buf, kGrepBuffer - buf.size()) > 0) {
  }
  std::string_view head(buf.data(), std::min(buf.size(), kGrepPeek));
  if (head.find('\0') != std::string_view::npos) return in.count();  // binary

  LineSplitter lines(prefilter, line);
  if (utf8scan::Valid(TrimPartialRune(head))) {
    while (!buf.empty()) {
      if (!lines.Feed(buf)) return in.count();
      buf.clear();
      in.ReadInto(buf, kGrepBuffer);
    }
    lines.Finish();
    return in.count();
  }
  Gb18030Decoder dec;
  if (!dec.ok()) return in.count();
  std::string text;
  for (;;) {
    bool last = buf.empty();
    for (size_t off = 0; off < buf.size() || last; off += kGb18030Buffer) {
      std::string_view piece = last ? std::string_view() : std::string_view(buf).substr(off, kGb18030Buffer);
      text.clear();
      dec.Decode(piece, last, text);
      if (!lines.Feed(text)) return in.count();
      if (last) break;
    }
    if (last) break;
    buf.clear();
    in.ReadInto(buf, kGrepBuffer);
  }
  lines.Finish();
  return in.count();
}

Result<pb::GrepResponse> Grep(FileOps& files, const Context& ctx, const pb::GrepRequest& req,
                              const SearchOptions& opts) {
  auto expr = GrepExpression(req);
  if (!expr) return Fail(expr.error());
  // The same expression in multi-line mode finds candidate lines inside a
  // whole buffer; the line itself is then matched with the real one.
  RE2 multi("(?m)" + ExpressionText(req), QuietOptions());
  std::optional<Prefilter> pre;
  if (req.literal() && !req.ignore_case() && req.patterns_size() == 1 && !req.patterns(0).empty())
    pre.emplace(req.patterns(0));
  else if (multi.ok() && !req.patterns().empty())
    pre.emplace(&multi);
  const Prefilter* prefilter = pre ? &*pre : nullptr;
  auto includes = Patterns(req.includes());
  if (!includes) return Fail(includes.error());
  const pb::Budget* budget = req.has_budget() ? &req.budget() : nullptr;
  auto w = files.MakeWalker(ctx, req.root(), ReadableOf(req.readable()), budget, true);
  if (!w) return Fail(w.error());

  pb::GrepResponse reply;
  reply.set_complete(true);
  const int64_t max_files = budget ? budget->max_files() : 0;
  int64_t bytes_left = budget ? budget->max_bytes() : 0;
  int64_t scanned = 0;
  size_t reply_text = 0;
  bool text_cap = false;
  std::function<std::uint32_t(const platform::Fd&, std::string_view)> attributes =
      opts.attributes ? opts.attributes : platform::PlaceholderAttributes;

  Status st = w->Walk([&](const WalkEntry& e) -> Status {
    if (e.dir) return {};
    if (!includes->empty() && !MatchAny(*includes, e.path)) return {};
    auto info = e.Info();
    if (!info || (attributes(*e.parent, e.name) & platform::kPlaceholderMask) != 0) {
      w->Skip(e.path);
      return {};
    }
    if (scanned >= max_files || bytes_left < 1) return Fail(ErrSearchBudgetUsedUp());
    const std::string reported = w->Reported(e.path);
    auto n = GrepFile(*e.parent, e.name, bytes_left, prefilter, [&](int64_t number, std::string_view text) {
      if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), **expr)) return true;
      if (req.limit() >= 1 && reply.matches_size() >= req.limit()) {
        reply.set_limit_reached(true);
        return false;
      }
      // Lines of a UTF-8 file may still hold invalid bytes further down;
      // the reply can only carry valid UTF-8.
      std::string valid = utf8scan::Valid(text) ? std::string(text) : utf8scan::Sanitize(text);
      if (reply_text + valid.size() + reported.size() > kMaxGrepReplyText) {
        text_cap = true;
        return false;
      }
      reply_text += valid.size() + reported.size();
      auto* m = reply.add_matches();
      m->set_path(reported);
      m->set_line(static_cast<int32_t>(std::min<int64_t>(number, INT32_MAX)));
      m->set_text(std::move(valid));
      return true;
    });
    if (!n) {
      w->Skip(e.path);
      return {};
    }
    ++scanned;
    bytes_left -= *n;
    if (reply.limit_reached() || text_cap) return Fail(ErrSearchBudgetUsedUp());
    return {};
  });
  w->Close();
  reply.set_scanned_files(static_cast<int32_t>(std::min<int64_t>(scanned, INT32_MAX)));
  reply.set_skipped_files(static_cast<int32_t>(std::min<int64_t>(w->skipped(), INT32_MAX)));
  for (const auto& p : w->skipped_paths()) reply.add_skipped(p);
  if (!st) {
    if (!IsBudgetEnd(st.error())) return Fail(Classify(st.error()));
    reply.set_complete(false);
  }
  return reply;
}

}  // namespace tessary::node
