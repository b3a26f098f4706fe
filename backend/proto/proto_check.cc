// The UTF-8 walk over protobuf reflection, and the encode/decode edge that
// turns the runtime's booleans, logs and exceptions into error values.
#include "backend/proto/proto_check.h"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::proto {
namespace {

namespace pb = google::protobuf;

void DropLog(pb::LogLevel, const char*, int, const std::string&) {}

Error InvalidUTF8(const pb::FieldDescriptor* field) {
  return Error::Wrapping("proto: field " + field->full_name() + " contains invalid UTF-8",
                         {ErrInvalidUTF8()});
}

// One message on the walk's path from the root. `schema` says which fields
// are text: the message's own descriptor, or, for a shadow message (below),
// the descriptor it shadows, whose fields correspond index by index.
struct Frame {
  const pb::Message* msg;
  const pb::Descriptor* desc;
  const pb::Reflection* refl;
  const pb::Descriptor* schema;
  // The set fields including extensions, for types that can have any;
  // other types are walked straight off the descriptor, allocation-free.
  std::vector<const pb::FieldDescriptor*> listed;
  bool uses_list = false;
  int field = 0;   // next field to visit
  int elem = 0;    // next element of the repeated message field being visited
  int elems = -1;  // that field's size, once asked
  // Reflection of that field's elements: they share one type, and asking
  // each message for it costs more than the rest of the visit.
  const pb::Reflection* elem_refl = nullptr;
};

// Depth-first over the set fields in field order, with an explicit stack
// that holds only the current path, so its size is bounded by kMaxNesting.
Status Walk(const pb::Message& root, const pb::Descriptor* root_schema) {
  std::vector<Frame> stack;
  stack.reserve(8);
  auto push = [&](const pb::Message& m, const pb::Descriptor* desc, const pb::Reflection* refl,
                  const pb::Descriptor* schema) -> Status {
    // The root has nesting 0, so a frame pushed onto kMaxNesting + 1 frames
    // would be one level deeper than the parser accepts.
    if (stack.size() > static_cast<size_t>(kMaxNesting)) return Fail(ErrRecursionDepth());
    Frame& f = stack.emplace_back(Frame{&m, desc, refl, schema, {}});
    if (desc == schema && desc->extension_range_count() > 0) {
      refl->ListFields(m, &f.listed);
      f.uses_list = true;
    }
    return {};
  };

  if (auto st = push(root, root.GetDescriptor(), root.GetReflection(), root_schema); !st) return st;
  std::string scratch;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const pb::Message& m = *top.msg;
    const pb::Reflection* r = top.refl;
    const int count = top.uses_list ? static_cast<int>(top.listed.size()) : top.desc->field_count();
    const pb::Message* child = nullptr;
    const pb::Reflection* child_refl = nullptr;
    const pb::FieldDescriptor* via = nullptr;  // the field `child` was reached through
    const pb::FieldDescriptor* via_typed = nullptr;
    while (top.field < count) {
      const pb::FieldDescriptor* field;
      const pb::FieldDescriptor* typed;
      if (top.uses_list) {
        field = typed = top.listed[top.field];
      } else {
        field = top.desc->field(top.field);
        typed = top.schema->field(top.field);
      }
      if (typed->type() == pb::FieldDescriptor::TYPE_STRING) {
        if (field->is_repeated()) {
          for (int k = 0, n = r->FieldSize(m, field); k < n; ++k) {
            if (!utf8scan::Valid(r->GetRepeatedStringReference(m, field, k, &scratch)))
              return Fail(InvalidUTF8(typed));
          }
        } else if (!utf8scan::Valid(r->GetStringReference(m, field, &scratch))) {
          return Fail(InvalidUTF8(typed));
        }
        ++top.field;
        continue;
      }
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        ++top.field;
        continue;
      }
      if (field->is_repeated()) {
        // Map fields land here too: their entries are messages of key and value.
        if (top.elems < 0) top.elems = r->FieldSize(m, field);
        if (top.elem < top.elems) {
          child = &r->GetRepeatedMessage(m, field, top.elem++);
          if (top.elem_refl == nullptr) top.elem_refl = child->GetReflection();
          child_refl = top.elem_refl;
          via = field;
          via_typed = typed;
          break;
        }
        top.elem = 0;
        top.elems = -1;
        top.elem_refl = nullptr;
        ++top.field;
        continue;
      }
      ++top.field;
      if (r->HasField(m, field)) {
        child = &r->GetMessage(m, field);
        child_refl = child->GetReflection();
        via = field;
        via_typed = typed;
        break;
      }
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    // `top` may dangle once push grows the stack; nothing below uses it.
    if (auto st = push(*child, via->message_type(), child_refl, via_typed->message_type()); !st)
      return st;
  }
  return {};
}

// A message type's file and its imports rebuilt with every string field as
// bytes and every map entry as a plain message (bytes cannot key a map).
// The parser then accepts what only the UTF-8 rule made it reject, and the
// walk over the result, typed by the original, names the field. Used only
// after a parse has failed.
class ShadowPool {
 public:
  // The shadow of `type`'s prototype, or null when it cannot be built.
  const pb::Message* Prototype(const pb::Descriptor* type) {
    if (!AddFile(type->file())) return nullptr;
    const pb::Descriptor* shadow = pool_.FindMessageTypeByName(type->full_name());
    return shadow == nullptr ? nullptr : factory_.GetPrototype(shadow);
  }

 private:
  static void ToBytes(pb::FieldDescriptorProto& f) {
    if (f.type() == pb::FieldDescriptorProto::TYPE_STRING)
      f.set_type(pb::FieldDescriptorProto::TYPE_BYTES);
  }

  static void Rewrite(pb::FileDescriptorProto& file) {
    for (auto& f : *file.mutable_extension()) ToBytes(f);
    std::vector<pb::DescriptorProto*> todo;
    for (auto& m : *file.mutable_message_type()) todo.push_back(&m);
    while (!todo.empty()) {
      pb::DescriptorProto* m = todo.back();
      todo.pop_back();
      if (m->has_options()) m->mutable_options()->clear_map_entry();
      for (auto& f : *m->mutable_field()) ToBytes(f);
      for (auto& f : *m->mutable_extension()) ToBytes(f);
      for (auto& n : *m->mutable_nested_type()) todo.push_back(&n);
    }
  }

  // Imports first (post-order), iteratively.
  bool AddFile(const pb::FileDescriptor* root) {
    std::vector<std::pair<const pb::FileDescriptor*, int>> todo{{root, 0}};
    while (!todo.empty()) {
      const pb::FileDescriptor* file = todo.back().first;
      if (pool_.FindFileByName(file->name()) != nullptr) {
        todo.pop_back();
        continue;
      }
      int& next = todo.back().second;
      if (next < file->dependency_count()) {
        const pb::FileDescriptor* dep = file->dependency(next++);
        todo.emplace_back(dep, 0);
        continue;
      }
      pb::FileDescriptorProto proto;
      file->CopyTo(&proto);
      Rewrite(proto);
      if (pool_.BuildFile(proto) == nullptr) return false;
      todo.pop_back();
    }
    return true;
  }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
};

bool ParseInto(std::string_view bytes, pb::Message* m) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Why `bytes` did not parse as `type`: the UTF-8 error of a string field
// when that was the only fault, else the plain parse error.
Error DiagnoseParseFailure(std::string_view bytes, const pb::Descriptor* type) {
  std::unique_ptr<ShadowPool> own;  // for types outside the generated pool
  const pb::Message* prototype = nullptr;
  if (type->file()->pool() == pb::DescriptorPool::generated_pool()) {
    // Generated types live as long as the program, so their shadows are kept.
    static std::mutex mu;
    static ShadowPool* const generated = new ShadowPool();
    std::lock_guard lock(mu);
    prototype = generated->Prototype(type);
  } else {
    own = std::make_unique<ShadowPool>();
    prototype = own->Prototype(type);
  }
  if (prototype == nullptr) return ErrCannotParse();
  std::unique_ptr<pb::Message> probe(prototype->New());
  if (!ParseInto(bytes, probe.get())) return ErrCannotParse();
  if (auto st = Walk(*probe, type); !st) return st.error();
  return ErrCannotParse();
}

// True when the parser has already held every string reachable from `type`
// to UTF-8: it rejects invalid proto3 strings, but takes proto2 strings and
// extensions as they come.
bool ParserChecksStrings(const pb::Descriptor* type) {
  std::vector<const pb::Descriptor*> todo{type};
  std::unordered_set<const pb::Descriptor*> seen{type};
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.back();
    todo.pop_back();
    if (d->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 || d->extension_range_count() > 0)
      return false;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::Descriptor* sub = d->field(i)->message_type();
      if (sub != nullptr && seen.insert(sub).second) todo.push_back(sub);
    }
  }
  return true;
}

bool ParserChecksStringsCached(const pb::Descriptor* type) {
  if (type->file()->pool() != pb::DescriptorPool::generated_pool())
    return ParserChecksStrings(type);
  // Generated descriptors live as long as the program, so answers are kept.
  thread_local std::unordered_map<const pb::Descriptor*, bool> known;
  auto [it, fresh] = known.try_emplace(type, false);
  if (fresh) it->second = ParserChecksStrings(type);
  return it->second;
}

}  // namespace

const Error& ErrInvalidUTF8() {
  static const Error e = Error::New(std::string(kInvalidUTF8Text));
  return e;
}

const Error& ErrCannotParse() {
  static const Error e = Error::New(std::string(kCannotParseText));
  return e;
}

const Error& ErrRecursionDepth() {
  static const Error e = Error::New(std::string(kRecursionText));
  return e;
}

const Error& ErrCannotSerialize() {
  static const Error e = Error::New(std::string(kCannotSerializeText));
  return e;
}

void SilenceProtobufLogs() {
  // SetLogHandler is not thread-safe; a function-local static runs it once.
  [[maybe_unused]] static const bool installed = [] {
    pb::SetLogHandler(&DropLog);
    return true;
  }();
}

Status CheckStrings(const pb::Message& m) {
  try {
    return Walk(m, m.GetDescriptor());
  } catch (const std::exception& e) {
    return Fail(std::string("proto: ") + e.what());
  }
}

Result<std::string> Encode(const pb::Message& m) {
  SilenceProtobufLogs();
  if (auto st = CheckStrings(m); !st) return Fail(st.error());
  try {
    std::string out;
    if (!m.SerializeToString(&out)) return Fail(ErrCannotSerialize());
    return out;
  } catch (const std::exception& e) {
    return Fail(Error::Wrap(ErrCannotSerialize(), e.what()));
  }
}

Status Decode(std::string_view bytes, pb::Message* m) {
  SilenceProtobufLogs();
  try {
    if (!ParseInto(bytes, m)) {
      m->Clear();
      return Fail(DiagnoseParseFailure(bytes, m->GetDescriptor()));
    }
    // Walking again what the parser has already checked would cost more
    // than the parse itself.
    if (ParserChecksStringsCached(m->GetDescriptor())) return {};
    if (auto st = CheckStrings(*m); !st) {
      m->Clear();
      return st;
    }
    return {};
  } catch (const std::exception& e) {
    m->Clear();
    return Fail(Error::Wrap(ErrCannotParse(), e.what()));
  }
}

}  // namespace tessary::proto
