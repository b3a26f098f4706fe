// Tests of the two cloud-link schemas as the runtime sees them (through the
// generated file descriptors) and of the UTF-8-checking encode and decode.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "backend/proto/proto_check.h"
#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::proto {
namespace {

namespace pb = google::protobuf;
namespace ws = tessary::worksync::v1;
namespace cv = tessary::computer::v1;

const pb::FileDescriptor* WorksyncFile() { return ws::Envelope::descriptor()->file(); }
const pb::FileDescriptor* ComputerFile() { return cv::Hello::descriptor()->file(); }

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schema, as registered with the runtime.

const std::vector<std::string> kComputerOrder = {
    "Empty",
    "Hello",
    "Environment",
    "CloudRunRequest",
    "CloudRunResponse",
    "Folders",
    "Entry",
    "PathRequest",
    "EntryResponse",
    "ListResponse",
    "ReadRequest",
    "ReadResponse",
    "HashResponse",
    "WriteRequest",
    "WriteResponse",
    "DiscardRequest",
    "TransferRequest",
    "Budget",
    "GlobRequest",
    "GlobResponse",
    "TreeRequest",
    "TreeResponse",
    "ContainedRequest",
    "ContainedResponse",
    "ProgramsRequest",
    "ProgramsResponse",
    "GrepRequest",
    "GrepMatch",
    "GrepResponse",
    "RepositoriesRequest",
    "RepositoriesResponse",
};

const std::vector<std::string> kWorksyncOrder = {
    "Empty",
    "Envelope",
    "Node",
    "DownloadRequest",
    "DownloadURL",
    "DownloadResponse",
    "ChangesRequest",
    "Changes",
    "Ready",
    "SkillFile",
    "SkillPackage",
    "SkillsRequest",
    "SaveRequest",
    "IgnoredItem",
    "DeferredFile",
    "SaveResponse",
    "MovedBranch",
    "Credential",
    "RelayConfig",
    "HelperLogBatch",
    "RelayNode",
    "RecoveryFile",
    "RecoveryState",
    "RecoveryCache",
    "PrepareRecoveryUploadRequest",
    "PrepareUploadRequest",
    "UploadPolicy",
    "MultipartUpload",
    "PrepareUploadResponse",
    "ReusedSource",
    "UploadPartsRequest",
    "UploadPartURL",
    "UploadPartsResponse",
    "CompletedPart",
    "PrepareUploadBatchRequest",
    "PrepareUploadBatchResponse",
    "CommitItem",
    "CommitRequest",
    "CommitResponse",
    "Error",
    "GitCheckpointFile",
    "GitManifest",
    "GitRepository",
    "GitRepositories",
    "GitUploadRequest",
    "GitCommitRequest",
    "GitCommitResponse",
    "GitExecRequest",
    "GitExecResponse",
    "GitCredentialRequest",
    "GitCredentialResponse",
    "SshSignRequest",
    "SshSignature",
    "GitSummary",
    "GitSummaries",
    "ScreenEnsureRequest",
    "ScreenCaptureRequest",
    "ScreenImage",
    "ScreenPoint",
    "ScreenRect",
    "ComputerAction",
    "ComputerObserve",
    "ComputerActRequest",
    "ComputerWindow",
    "ComputerElement",
    "ComputerActResponse",
    "ComputerClipboard",
    "ComputerRecording",
    "PreviewStartRequest",
    "PreviewComponent",
    "PreviewRequest",
    "PreviewState",
    "PreviewFailure",
    "ProcStartRequest",
    "SshServer",
    "ProcStartResponse",
    "ProcReadRequest",
    "ProcReadResponse",
    "ProcRequest",
    "ProcLogRequest",
    "ProcLog",
    "ProcExit",
    "LeftProcess",
    "ExitedProcess",
    "ProcState",
    "ProcList",
};

// Every message's fields in declaration order, written as in a schema file.
const std::vector<std::pair<std::string, std::string>> kComputerFields = {
    {"Empty", ""},
    {"Hello", "string version = 1; repeated string folders = 2; Environment environment = 3;"},
    {"Environment",
     "string os_version = 1; string arch = 2; string shell = 3; string home = 4; "
     "repeated string programs = 5; string temp = 6; string skills = 7; bool tqx = 8; "
     "string tasks = 9;"},
    {"CloudRunRequest", "string task = 1; repeated string args = 2; string directory = 3;"},
    {"CloudRunResponse", "string stdout = 1; string stderr = 2; int32 exit_code = 3;"},
    {"Folders", "repeated string folders = 1;"},
    {"Entry", "string path = 1; bool dir = 2; int64 size = 3; int64 modified_ns = 4;"},
    {"PathRequest", "string path = 1; repeated string readable = 2;"},
    {"EntryResponse", "Entry entry = 1;"},
    {"ListResponse", "repeated Entry entries = 1;"},
    {"ReadRequest",
     "string path = 1; int64 offset = 2; int64 length = 3; "
     "repeated string readable = 4;"},
    {"ReadResponse", "bytes data = 1; int64 size = 2; int64 modified_ns = 3;"},
    {"HashResponse", "string sha256 = 1; int64 size = 2;"},
    {"WriteRequest",
     "string path = 1; string handle = 2; bytes data = 3; bool more = 4; "
     "bool append = 5;"},
    {"WriteResponse", "string handle = 1; Entry entry = 2;"},
    {"DiscardRequest", "string handle = 1;"},
    {"TransferRequest", "string from = 1; string to = 2; repeated string readable = 3;"},
    {"Budget", "int32 max_files = 1; int64 max_bytes = 2; int64 timeout_ms = 3;"},
    {"GlobRequest",
     "string root = 1; repeated string patterns = 2; int32 limit = 3; "
     "Budget budget = 4; repeated string readable = 5;"},
    {"GlobResponse", "repeated string paths = 1; bool more = 2;"},
    {"TreeRequest", "string root = 1; int32 limit = 2; repeated string readable = 3;"},
    {"TreeResponse", "repeated Entry entries = 1; bool more = 2;"},
    {"ContainedRequest", "repeated string roots = 1; repeated string paths = 2;"},
    {"ContainedResponse", "bool contained = 1;"},
    {"ProgramsRequest", "repeated string names = 1;"},
    {"ProgramsResponse", "repeated string found = 1;"},
    {"GrepRequest",
     "string root = 1; repeated string patterns = 2; repeated string includes = 3; "
     "bool literal = 4; bool ignore_case = 5; int32 limit = 6; Budget budget = 7; "
     "repeated string readable = 8;"},
    {"GrepMatch", "string path = 1; int32 line = 2; string text = 3;"},
    {"GrepResponse",
     "repeated GrepMatch matches = 1; bool complete = 2; bool limit_reached = 3; "
     "int32 scanned_files = 4; int32 skipped_files = 5; repeated string skipped = 6;"},
    {"RepositoriesRequest", "string root = 1; int32 limit = 2; Budget budget = 3;"},
    {"RepositoriesResponse", "repeated string paths = 1; bool more = 2;"},
};

const std::vector<std::pair<std::string, std::string>> kWorksyncFields = {
    {"Empty", ""},
    {"Envelope",
     "uint64 id = 1; bool response = 2; string method = 3; bytes payload = 4; "
     "Error error = 5; bool cancel = 6;"},
    {"Node",
     "string id = 1; string path = 3; string kind = 4; uint32 mode = 5; "
     "string file_id = 6; string version_id = 7; int64 size_bytes = 9; "
     "string hash = 10;"},
    {"DownloadRequest", "repeated string entry_ids = 1;"},
    {"DownloadURL", "string entry_id = 1; string version_id = 2; string url = 3;"},
    {"DownloadResponse", "repeated DownloadURL files = 1;"},
    {"ChangesRequest", "int64 after = 1; repeated string entry_ids = 2;"},
    {"Changes",
     "int64 sequence = 1; bool snapshot = 2; repeated Node nodes = 3; "
     "repeated string deleted_ids = 4; repeated string recovery_urls = 5;"},
    {"Ready", "int64 sequence = 1;"},
    {"SkillFile",
     "string path = 1; string download_url = 2; int64 size_bytes = 3; "
     "string sha256 = 4; bool executable = 5;"},
    {"SkillPackage", "string name = 2; string content_hash = 3; repeated SkillFile files = 4;"},
    {"SkillsRequest", "repeated SkillPackage packages = 1;"},
    {"SaveRequest", "string save_id = 1; SaveKind kind = 2; int64 budget_ms = 3;"},
    {"IgnoredItem", "string path = 1; string reason = 3;"},
    {"DeferredFile", "string path = 1; string reason = 2;"},
    {"SaveResponse",
     "repeated IgnoredItem ignored = 1; repeated DeferredFile deferred = 2; "
     "bool more = 4; repeated MovedBranch moved_branches = 5;"},
    {"MovedBranch", "string root = 1; string branch = 2; string moved_to = 3;"},
    {"Credential", "string token = 1;"},
    {"RelayConfig", "repeated RelayNode nodes = 1; repeated string hosts = 2; bool all = 3;"},
    {"HelperLogBatch", "repeated string entries = 1;"},
    {"RelayNode", "string url = 1; string token = 2;"},
    {"RecoveryFile",
     "string hash = 1; int64 size_bytes = 2; uint32 mode = 3; string version_id = 4;"},
    {"RecoveryState", "string base_key = 1; string delta_key = 2; string digest = 3;"},
    {"RecoveryCache",
     "string base_key = 1; string delta_key = 2; "
     "map<string, RecoveryFile> base_files = 3; string digest = 4;"},
    {"PrepareRecoveryUploadRequest", "int64 size_bytes = 1;"},
    {"PrepareUploadRequest",
     "string path = 1; int64 size_bytes = 2; string content_hash = 3; "
     "string entry_id = 5; string content_type = 6;"},
    {"UploadPolicy", "string object_key = 1; string host = 2; map<string, string> fields = 13;"},
    {"MultipartUpload",
     "string object_key = 1; string upload_id = 2; int64 part_size = 3; "
     "int32 part_count = 4;"},
    {"PrepareUploadResponse",
     "string file_id = 1; string version_id = 2; UploadPolicy upload = 4; "
     "Node existing = 5; MultipartUpload multipart = 6; string rejected = 7; "
     "ReusedSource reuse = 8;"},
    {"ReusedSource", "string version_id = 1; string object_key = 2;"},
    {"UploadPartsRequest",
     "string object_key = 1; string upload_id = 2; repeated int32 part_numbers = 3;"},
    {"UploadPartURL", "int32 part_number = 1; string url = 2;"},
    {"UploadPartsResponse", "repeated UploadPartURL parts = 1;"},
    {"CompletedPart", "int32 part_number = 1; string etag = 2;"},
    {"PrepareUploadBatchRequest", "repeated PrepareUploadRequest files = 1;"},
    {"PrepareUploadBatchResponse", "repeated PrepareUploadResponse files = 1;"},
    {"CommitItem",
     "string action = 1; string path = 2; uint32 mode = 4; string file_id = 5; "
     "string version_id = 6; string object_key = 7; int64 size_bytes = 8; "
     "string content_hash = 9; string content_type = 11; bytes sample = 12; "
     "string entry_id = 13; string to_path = 14; Node expected = 15; "
     "repeated Node expected_descendants = 16; string upload_id = 18; "
     "repeated CompletedPart parts = 19; bool utf8 = 20; int64 runes = 21; "
     "string reuse_version_id = 22;"},
    {"CommitRequest", "repeated CommitItem items = 1; string save_id = 2;"},
    {"CommitResponse",
     "repeated Node nodes = 4; repeated string deleted_entry_ids = 5; "
     "repeated string stale_entry_ids = 6;"},
    {"Error", "string code = 1; string message = 2;"},
    {"GitCheckpointFile",
     "string path = 1; int64 size = 2; string sha256 = 3; repeated string keys = 4; "
     "repeated string urls = 5;"},
    {"GitManifest", "repeated GitCheckpointFile files = 1; GitCheckpointFile state = 2;"},
    {"GitRepository",
     "string id = 1; string root = 2; string git_file = 3; int64 generation = 4; "
     "GitManifest manifest = 5;"},
    {"GitRepositories", "repeated GitRepository repositories = 1;"},
    {"GitUploadRequest", "string repository_id = 1; int64 size = 2;"},
    {"GitCommitRequest",
     "string repository_id = 1; string root = 2; string git_file = 3; "
     "int64 base_generation = 4; GitManifest manifest = 5; string issue = 6; "
     "bool removed = 7; repeated string reused_keys = 8;"},
    {"GitCommitResponse", "string repository_id = 1; int64 generation = 2;"},
    {"GitExecRequest",
     "string root = 1; repeated string args = 2; bytes stdin = 3; "
     "map<string, string> env = 4; int64 timeout_ms = 5; int64 output_limit = 6;"},
    {"GitExecResponse",
     "int32 exit_code = 1; bytes stdout = 2; bytes stderr = 3; bool truncated = 4; "
     "bool timed_out = 5;"},
    {"GitCredentialRequest", "string host = 1; string path = 2;"},
    {"GitCredentialResponse", "string username = 1; string password = 2;"},
    {"SshSignRequest", "string server_id = 1; bytes data = 2;"},
    {"SshSignature", "string format = 1; bytes blob = 2;"},
    {"GitSummary",
     "string repository_id = 1; string branch = 2; string head = 3; "
     "string upstream = 4; int32 ahead = 5; int32 behind = 6; string operation = 7; "
     "string remote_url = 8; map<string, string> changes = 9; int32 change_count = 10;"},
    {"GitSummaries", "repeated GitSummary summaries = 1;"},
    {"ScreenEnsureRequest", "string mode = 1; map<string, string> env = 2;"},
    {"ScreenCaptureRequest", "int32 max_width = 1; int32 quality = 2;"},
    {"ScreenImage", "bytes jpeg = 1; int32 width = 2; int32 height = 3;"},
    {"ScreenPoint", "int32 x = 1; int32 y = 2;"},
    {"ScreenRect", "int32 x = 1; int32 y = 2; int32 width = 3; int32 height = 4;"},
    {"ComputerAction",
     "string op = 1; int32 element = 2; ScreenPoint point = 3; int32 to_element = 4; "
     "ScreenPoint to_point = 5; string text = 6; bool press_enter = 7; "
     "int32 times = 8; string direction = 9; int32 amount = 10; "
     "ScreenRect region = 11; int32 window = 12; string window_action = 13; "
     "int32 ms = 14; bool clear_first = 15; bool wait_for_exit = 16; "
     "int32 timeout_ms = 17; string path = 18; string id = 19; bool background = 20;"},
    {"ComputerObserve",
     "int32 window = 1; string role = 2; string text_query = 3; "
     "int32 max_elements = 4; bool annotated = 5;"},
    {"ComputerActRequest",
     "string owner = 1; repeated ComputerAction actions = 3; "
     "ComputerObserve observe = 4; int32 frame_width = 5; string round = 6;"},
    {"ComputerWindow",
     "int32 number = 1; string title = 2; string app = 3; bool active = 4; "
     "bool minimized = 5;"},
    {"ComputerElement",
     "int32 number = 1; string role = 2; string name = 3; string value = 4; "
     "repeated string states = 5; int32 window = 6; bool boxed = 7;"},
    {"ComputerActResponse",
     "string failure = 1; string detail = 2; int32 completed = 4; "
     "ScreenImage screenshot = 5; ScreenImage frame = 6; ScreenImage zoom = 7; "
     "repeated ComputerWindow windows = 8; repeated ComputerElement elements = 9; "
     "bool elements_truncated = 10; repeated string objects = 11; "
     "bytes capture_png = 12; ComputerClipboard clipboard = 14; "
     "repeated ProcState processes = 16;"},
    {"ComputerClipboard", "string text = 1; bool truncated = 2; repeated string types = 3;"},
    {"ComputerRecording",
     "string path = 1; int64 bytes = 2; int32 duration_ms = 3; bool audio = 4; "
     "string stop_reason = 5;"},
    {"PreviewStartRequest",
     "string preview_id = 1; int64 generation = 2; "
     "repeated PreviewComponent components = 3;"},
    {"PreviewComponent",
     "string role = 1; string working_directory = 2; string setup_command = 3; "
     "string command = 4; int32 port = 5; int32 setup_timeout_seconds = 6; "
     "int32 ready_timeout_seconds = 7; map<string, string> env = 8;"},
    {"PreviewRequest", "string preview_id = 1;"},
    {"PreviewState", "int64 generation = 1; string status = 2; PreviewFailure failure = 3;"},
    {"PreviewFailure", "string code = 1; string detail = 2;"},
    {"ProcStartRequest",
     "string id = 1; string kind = 2; string command = 3; "
     "string working_directory = 4; map<string, string> env = 5; "
     "int32 timeout_seconds = 6; repeated SshServer ssh_servers = 7;"},
    {"SshServer",
     "string id = 1; string name = 2; string host = 3; int32 port = 4; "
     "string username = 5; string public_key = 6; string host_key = 7; "
     "bool granted = 8;"},
    {"ProcStartResponse", ""},
    {"ProcReadRequest",
     "string id = 1; int64 stdout_offset = 2; int64 stderr_offset = 3; "
     "int32 wait_ms = 4; bool discard = 5; bool background = 6;"},
    {"ProcReadResponse",
     "bytes stdout = 1; bytes stderr = 2; int64 stdout_offset = 3; "
     "int64 stderr_offset = 4; ProcState state = 5; bool backgrounded = 6;"},
    {"ProcRequest", "string id = 1;"},
    {"ProcLogRequest",
     "string id = 1; int32 tail_bytes = 2; int64 stdout_offset = 3; "
     "int64 stderr_offset = 4;"},
    {"ProcLog",
     "string stdout = 1; string stderr = 2; bool truncated = 3; "
     "int64 stdout_offset = 4; int64 stderr_offset = 5;"},
    {"ProcExit",
     "bool code_known = 1; int32 code = 2; string signal = 3; bool timed_out = 4; "
     "bool stopped = 5;"},
    {"LeftProcess", "string command = 2;"},
    {"ExitedProcess", "string command = 1; string output = 2;"},
    {"ProcState",
     "string id = 1; string kind = 2; string command = 3; int64 started_at_ms = 5; "
     "int64 ended_at_ms = 6; ProcExit exit = 7; repeated int32 ports = 8; "
     "repeated LeftProcess left_running = 9; ProcLog output_tail = 10; "
     "ComputerRecording recording = 11; repeated ExitedProcess exited_early = 12;"},
    {"ProcList", "bool full = 1; repeated ProcState procs = 2; repeated string foreground = 3;"},
};

struct Reserved {
  std::string message;
  std::vector<std::pair<int, int>> ranges;  // first and last number, inclusive
  std::vector<std::string> names;
};

const std::vector<Reserved> kWorksyncReserved = {
    {"Node",
     {{2, 2}, {8, 8}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}, {16, 16}},
     {"parent_id", "version_no", "content_type", "download_url", "created_at_ms", "updated_at_ms",
      "file_type", "parse_status"}},
    {"SkillPackage", {{1, 1}}, {"id"}},
    {"IgnoredItem", {{2, 2}}, {"kind"}},
    {"SaveResponse", {{3, 3}}, {"conflicts"}},
    {"PrepareUploadRequest", {{4, 4}}, {}},
    {"UploadPolicy",
     {{3, 12}},
     {"key", "policy", "signature", "x_oss_signature_version", "x_oss_credential", "x_oss_date",
      "success_action_status", "cache_control", "callback", "x_oss_forbid_overwrite"}},
    {"PrepareUploadResponse", {{3, 3}}, {"committed"}},
    {"CommitItem", {{3, 3}, {10, 10}, {17, 17}}, {"kind", "etag", "expected_target"}},
    {"CommitRequest", {{3, 3}}, {"converge"}},
    {"CommitResponse",
     {{1, 1}, {2, 2}, {3, 3}},
     {"changed_paths", "deleted_paths", "deleted_file_ids"}},
    {"Error", {{3, 3}}, {"permanent"}},
    {"ComputerActRequest", {{2, 2}}, {"group"}},
    {"ComputerActResponse", {{3, 3}, {13, 13}, {15, 15}}, {"failed_index", "launch", "recording"}},
    {"ProcStartResponse", {{1, 1}}, {"pid"}},
    {"LeftProcess", {{1, 1}}, {"pid"}},
    {"ProcState", {{4, 4}}, {"working_directory"}},
};

std::string TypeText(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + TypeText(f->message_type()->map_key()) + ", " +
           TypeText(f->message_type()->map_value()) + ">";
  }
  std::string t = f->type() == pb::FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name()
                  : f->type() == pb::FieldDescriptor::TYPE_ENUM  ? f->enum_type()->name()
                                                                 : f->type_name();
  return f->is_repeated() ? "repeated " + t : t;
}

std::string FieldsText(const pb::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += ' ';
    out += TypeText(f) + " " + f->name() + " = " + std::to_string(f->number()) + ";";
  }
  return out;
}

std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

TEST(ProtoSchema, FilesAreBareProto3Packages) {
  struct {
    const pb::FileDescriptor* file;
    const char* name;
    const char* package;
    int enums;
  } cases[] = {
      {WorksyncFile(), "tessary/worksync/v1/worksync.proto", "tessary.worksync.v1", 1},
      {ComputerFile(), "tessary/computer/v1/computer.proto", "tessary.computer.v1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file->name(), c.name);
    EXPECT_EQ(c.file->package(), c.package);
    EXPECT_EQ(c.file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(c.file->dependency_count(), 0);
    EXPECT_EQ(c.file->service_count(), 0);
    EXPECT_EQ(c.file->extension_count(), 0);
    EXPECT_EQ(c.file->enum_type_count(), c.enums);
  }
}

TEST(ProtoSchema, MessagesInDeclarationOrder) {
  struct {
    const pb::FileDescriptor* file;
    const std::vector<std::string>* order;
    int count;
  } cases[] = {{ComputerFile(), &kComputerOrder, 31}, {WorksyncFile(), &kWorksyncOrder, 86}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file->name());
    ASSERT_EQ(c.file->message_type_count(), c.count);
    ASSERT_EQ(static_cast<int>(c.order->size()), c.count);
    for (int i = 0; i < c.count; ++i)
      EXPECT_EQ(c.file->message_type(i)->name(), (*c.order)[i]) << "index " << i;
  }
}

TEST(ProtoSchema, EveryFieldNumberTypeAndName) {
  struct {
    const pb::FileDescriptor* file;
    const std::vector<std::pair<std::string, std::string>>* fields;
  } cases[] = {{ComputerFile(), &kComputerFields}, {WorksyncFile(), &kWorksyncFields}};
  for (const auto& c : cases) {
    ASSERT_EQ(static_cast<int>(c.fields->size()), c.file->message_type_count());
    for (const auto& [name, want] : *c.fields) {
      const pb::Descriptor* d = c.file->FindMessageTypeByName(name);
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(FieldsText(d), want) << d->full_name();
    }
  }
}

TEST(ProtoSchema, ImplicitPresenceAndDerivedJsonNames) {
  int fields = 0;
  for (const pb::FileDescriptor* file : {ComputerFile(), WorksyncFile()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
      for (int j = 0; j < d->field_count(); ++j, ++fields) {
        const pb::FieldDescriptor* f = d->field(j);
        SCOPED_TRACE(f->full_name());
        EXPECT_FALSE(f->has_json_name());
        EXPECT_EQ(f->json_name(), LowerCamel(f->name()));
        if (!f->is_repeated() && f->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
          EXPECT_FALSE(f->has_presence());
        }
      }
    }
  }
  EXPECT_EQ(fields, 89 + 333);
  const pb::Descriptor* log = ws::ProcLog::descriptor();
  EXPECT_EQ(log->FindFieldByName("stdout_offset")->json_name(), "stdoutOffset");
  EXPECT_EQ(cv::Entry::descriptor()->FindFieldByName("modified_ns")->json_name(), "modifiedNs");
}

TEST(ProtoSchema, ReservedNumbersAndNames) {
  std::map<std::string, const Reserved*> want;
  for (const auto& r : kWorksyncReserved) want[r.message] = &r;
  ASSERT_EQ(want.size(), 16u);
  for (const pb::FileDescriptor* file : {ComputerFile(), WorksyncFile()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      SCOPED_TRACE(d->full_name());
      std::vector<std::pair<int, int>> ranges;
      for (int k = 0; k < d->reserved_range_count(); ++k)
        ranges.emplace_back(d->reserved_range(k)->start, d->reserved_range(k)->end - 1);
      std::vector<std::string> names;
      for (int k = 0; k < d->reserved_name_count(); ++k) names.push_back(d->reserved_name(k));
      auto it = file == WorksyncFile() ? want.find(d->name()) : want.end();
      if (it == want.end()) {
        EXPECT_TRUE(ranges.empty());
        EXPECT_TRUE(names.empty());
        continue;
      }
      EXPECT_EQ(ranges, it->second->ranges);
      EXPECT_EQ(names, it->second->names);
    }
  }
  const pb::Descriptor* error = ws::Error::descriptor();
  EXPECT_TRUE(error->IsReservedNumber(3));
  EXPECT_TRUE(error->IsReservedName("permanent"));
  EXPECT_FALSE(error->IsReservedNumber(4));
}

TEST(ProtoSchema, SevenStringKeyedMaps) {
  struct {
    const pb::Descriptor* message;
    const char* field;
    const char* entry;
    const char* value;
  } cases[] = {
      {ws::GitExecRequest::descriptor(), "env", "EnvEntry", "string"},
      {ws::ProcStartRequest::descriptor(), "env", "EnvEntry", "string"},
      {ws::ScreenEnsureRequest::descriptor(), "env", "EnvEntry", "string"},
      {ws::PreviewComponent::descriptor(), "env", "EnvEntry", "string"},
      {ws::UploadPolicy::descriptor(), "fields", "FieldsEntry", "string"},
      {ws::GitSummary::descriptor(), "changes", "ChangesEntry", "string"},
      {ws::RecoveryCache::descriptor(), "base_files", "BaseFilesEntry", "RecoveryFile"},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    const pb::FieldDescriptor* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message->name() << "." << c.field;
    SCOPED_TRACE(f->full_name());
    want.insert(f->full_name());
    ASSERT_TRUE(f->is_map());
    const pb::Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->name(), c.entry);
    EXPECT_EQ(entry->containing_type(), c.message);
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(TypeText(entry->map_value()), c.value);
  }
  std::set<std::string> found;
  for (const pb::FileDescriptor* file : {ComputerFile(), WorksyncFile()})
    for (int i = 0; i < file->message_type_count(); ++i)
      for (int j = 0; j < file->message_type(i)->field_count(); ++j)
        if (file->message_type(i)->field(j)->is_map())
          found.insert(file->message_type(i)->field(j)->full_name());
  EXPECT_EQ(found, want);
}

TEST(ProtoSchema, SaveKindValues) {
  const pb::EnumDescriptor* e = WorksyncFile()->enum_type(0);
  ASSERT_EQ(e, ws::SaveKind_descriptor());
  EXPECT_EQ(e->name(), "SaveKind");
  const std::vector<std::pair<int, std::string>> want = {
      {0, "SAVE_KIND_UNSPECIFIED"}, {1, "SAVE_KIND_AUTOSAVE"}, {2, "SAVE_KIND_COMMAND_END"},
      {3, "SAVE_KIND_CHECKPOINT"},  {4, "SAVE_KIND_GIT"},      {5, "SAVE_KIND_PROJECT"},
  };
  ASSERT_EQ(e->value_count(), static_cast<int>(want.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), want[i].first);
    EXPECT_EQ(e->value(i)->name(), want[i].second);
  }
  EXPECT_EQ(ws::SaveRequest::descriptor()->FindFieldByName("kind")->enum_type(), e);

  // Open enum: a number without a name is kept and passed on unchanged.
  ws::SaveRequest req;
  ASSERT_TRUE(Decode(std::string("\x10\x07", 2), &req).has_value());
  EXPECT_EQ(static_cast<int>(req.kind()), 7);
  EXPECT_EQ(Hex(Encode(req).value()), "10 07");
}

TEST(ProtoSchema, TqxFlagOfEnvironment) {
  const pb::FieldDescriptor* f = cv::Environment::descriptor()->field(7);
  EXPECT_EQ(f->name(), "tqx");
  EXPECT_EQ(f->number(), 8);
  EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(f->json_name(), "tqx");
  cv::Environment env;
  EXPECT_EQ(Encode(env).value(), "");  // false is not on the wire
  env.set_tqx(true);
  EXPECT_EQ(Hex(Encode(env).value()), "40 01");
  cv::Environment back;
  ASSERT_TRUE(Decode("", &back).has_value());
  EXPECT_FALSE(back.tqx());
}

// ---------------------------------------------------------------------------
// Wire form.

TEST(ProtoWire, EmptyPayloadDecodesAsDefaultsForEveryMessage) {
  int types = 0;
  for (const pb::FileDescriptor* file : {ComputerFile(), WorksyncFile()}) {
    for (int i = 0; i < file->message_type_count(); ++i, ++types) {
      const pb::Descriptor* d = file->message_type(i);
      std::unique_ptr<pb::Message> m(
          pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      ASSERT_TRUE(Decode("", m.get()).has_value()) << d->full_name();
      EXPECT_EQ(Encode(*m).value(), "") << d->full_name();
    }
  }
  EXPECT_EQ(types, 117);
}

TEST(ProtoWire, WorkedEnvelopes) {
  ws::Envelope cancel;
  cancel.set_id(5);
  cancel.set_cancel(true);
  ws::Envelope empty_reply;
  empty_reply.set_id(1);
  empty_reply.set_response(true);
  ws::Envelope busy;
  busy.set_id(7);
  busy.set_response(true);
  busy.mutable_error()->set_code("busy");
  busy.mutable_error()->set_message("too many workspace requests");
  struct {
    const ws::Envelope* env;
    std::string hex;
  } cases[] = {
      {&cancel, "08 05 30 01"},
      {&empty_reply, "08 01 10 01"},
      {&busy,
       "08 07 10 01 2a 23 0a 04 " + Hex("busy") + " 12 1b " + Hex("too many workspace requests")},
  };
  for (const auto& c : cases) {
    auto bytes = Encode(*c.env);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Hex(*bytes), c.hex);
    ws::Envelope back;
    ASSERT_TRUE(Decode(*bytes, &back).has_value());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, *c.env));
  }
  EXPECT_EQ(Encode(busy)->size(), 41u);
}

TEST(ProtoWire, RepeatedNumbersArePackedAndReadEitherWay) {
  EXPECT_TRUE(ws::ProcState::descriptor()->FindFieldByName("ports")->is_packed());
  EXPECT_TRUE(ws::UploadPartsRequest::descriptor()->FindFieldByName("part_numbers")->is_packed());

  ws::ProcState state;
  state.add_ports(1);
  state.add_ports(2);
  state.add_ports(300);
  EXPECT_EQ(Hex(Encode(state).value()), "42 04 01 02 ac 02");

  ws::ProcState unpacked;
  ASSERT_TRUE(Decode(std::string("\x40\x01\x40\x02\x40\xac\x02", 7), &unpacked).has_value());
  EXPECT_EQ(std::vector<int>(unpacked.ports().begin(), unpacked.ports().end()),
            (std::vector<int>{1, 2, 300}));

  ws::UploadPartsRequest parts;
  parts.add_part_numbers(7);
  parts.add_part_numbers(8);
  EXPECT_EQ(Hex(Encode(parts).value()), "1a 02 07 08");
}

TEST(ProtoWire, ReservedNumberOnTheWireStaysUnknown) {
  // ProcState number 4 once held working_directory.
  std::string bytes("\x0a\x01p\x22\x03/tm", 8);
  ws::ProcState state;
  ASSERT_TRUE(Decode(bytes, &state).has_value());
  EXPECT_EQ(state.id(), "p");
  EXPECT_FALSE(state.GetReflection()->GetUnknownFields(state).empty());
  EXPECT_EQ(Encode(state).value(), bytes);
}

TEST(ProtoWire, RepeatedKeyInMapKeepsTheLastEntry) {
  // env {"k": "a"} then env {"k": "b"}.
  std::string entry_a(
      "\x22\x06\x0a\x01k\x12\x01"
      "a",
      8);
  std::string entry_b(
      "\x22\x06\x0a\x01k\x12\x01"
      "b",
      8);
  ws::GitExecRequest req;
  ASSERT_TRUE(Decode(entry_a + entry_b, &req).has_value());
  ASSERT_EQ(req.env().size(), 1u);
  EXPECT_EQ(req.env().at("k"), "b");
}

// ---------------------------------------------------------------------------
// UTF-8 of string fields.

struct Utf8Case {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string bad_field;  // empty when the message is fine
};

std::vector<Utf8Case> Utf8Cases() {
  auto msg = [](auto fill) { return [fill]() -> std::unique_ptr<pb::Message> { return fill(); }; };
  return {
      {"valid text everywhere", msg([] {
         auto m = std::make_unique<ws::ProcList>();
         auto* p = m->add_procs();
         p->set_command("echo 你好 🙂");
         p->mutable_output_tail()->set_stdout("ok\n");
         p->add_left_running()->set_command("sleep 1");
         m->add_foreground("naïve");
         return m;
       }),
       ""},
      {"bytes may hold anything", msg([] {
         auto m = std::make_unique<ws::Envelope>();
         m->set_method("proc.read");
         m->set_payload("\xff\xfe\x00\xc0", 4);
         return m;
       }),
       ""},
      {"bytes inside a nested message", msg([] {
         auto m = std::make_unique<ws::ProcReadResponse>();
         m->set_stdout("\xff");
         m->set_stderr("\xed\xa0\x80");
         m->mutable_state()->set_id("p1");
         return m;
       }),
       ""},
      {"top-level string", msg([] {
         auto m = std::make_unique<ws::Error>();
         m->set_code("\xff");
         return m;
       }),
       "tessary.worksync.v1.Error.code"},
      {"overlong encoding in a nested message", msg([] {
         auto m = std::make_unique<ws::Envelope>();
         m->set_id(3);
         m->set_response(true);
         m->mutable_error()->set_code("busy");
         m->mutable_error()->set_message("\xc0\xaf");
         return m;
       }),
       "tessary.worksync.v1.Error.message"},
      {"surrogate in a repeated string", msg([] {
         auto m = std::make_unique<cv::Hello>();
         m->add_folders("C:/work");
         m->add_folders("C:/\xed\xa0\x80");
         return m;
       }),
       "tessary.computer.v1.Hello.folders"},
      {"truncated sequence two levels down", msg([] {
         auto m = std::make_unique<ws::ProcList>();
         m->add_procs()->set_id("a");
         m->add_procs()->add_left_running()->set_command("x\xf0\x9f\x98");
         return m;
       }),
       "tessary.worksync.v1.LeftProcess.command"},
      {"map key", msg([] {
         auto m = std::make_unique<ws::GitExecRequest>();
         (*m->mutable_env())["\xff"] = "v";
         return m;
       }),
       "tessary.worksync.v1.GitExecRequest.EnvEntry.key"},
      {"map value", msg([] {
         auto m = std::make_unique<ws::ProcStartRequest>();
         (*m->mutable_env())["PATH"] = "/bin:\x80";
         return m;
       }),
       "tessary.worksync.v1.ProcStartRequest.EnvEntry.value"},
      {"string inside a map's message value", msg([] {
         auto m = std::make_unique<ws::RecoveryCache>();
         (*m->mutable_base_files())["a.txt"].set_hash("\xfe");
         return m;
       }),
       "tessary.worksync.v1.RecoveryFile.hash"},
      {"first bad field in field order wins", msg([] {
         auto m = std::make_unique<ws::ProcState>();
         m->set_kind("\xff");                           // 2
         m->mutable_output_tail()->set_stdout("\xff");  // 10
         return m;
       }),
       "tessary.worksync.v1.ProcState.kind"},
      {"a nested message before a later string", msg([] {
         auto m = std::make_unique<ws::ProcList>();
         m->add_procs()->set_command("\xff");  // procs is 2
         m->add_foreground("\xff");            // foreground is 3
         return m;
       }),
       "tessary.worksync.v1.ProcState.command"},
  };
}

TEST(ProtoUtf8, CheckEncodeAndDecodeAgree) {
  SilenceProtobufLogs();  // the unchecked serializations below would log
  for (const auto& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m = c.make();
    // What a peer that does not check would put on the wire.
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire));
    std::unique_ptr<pb::Message> back(m->New());

    if (c.bad_field.empty()) {
      EXPECT_TRUE(CheckStrings(*m).has_value());
      auto encoded = Encode(*m);
      ASSERT_TRUE(encoded.has_value());
      ASSERT_TRUE(Decode(*encoded, back.get()).has_value());
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m));
      continue;
    }
    const std::string want = "proto: field " + c.bad_field + " contains invalid UTF-8";
    auto checked = CheckStrings(*m);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().Text(), want);
    EXPECT_TRUE(checked.error().Is(ErrInvalidUTF8()));

    auto encoded = Encode(*m);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().Text(), want);

    back->CopyFrom(*m);  // a failed decode must not leave anything behind
    auto decoded = Decode(wire, back.get());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), want);
    EXPECT_TRUE(decoded.error().Is(ErrInvalidUTF8()));
    EXPECT_EQ(back->ByteSizeLong(), 0u);
  }
}

TEST(ProtoDecode, BrokenWireFormat) {
  const std::pair<const char*, std::string> cases[] = {
      {"length past the end", std::string("\x1a\x05"
                                          "ab",
                                          4)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"end-group without a group", std::string("\x0c", 1)},
      // A string that is not UTF-8 does not excuse what follows it.
      {"bad string, then truncated", std::string("\x1a\x01\xff\x22\x05"
                                                 "ab",
                                                 7)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ws::Envelope env;
    env.set_id(9);
    auto st = Decode(bytes, &env);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), kCannotParseText);
    EXPECT_TRUE(st.error().Is(ErrCannotParse()));
    EXPECT_EQ(env.id(), 0u);
  }
}

TEST(ProtoDecode, ReplacesRatherThanMerges) {
  ws::Envelope env;
  env.set_id(9);
  env.set_method("hello");
  ASSERT_TRUE(Decode(std::string("\x08\x05\x30\x01", 4), &env).has_value());
  EXPECT_EQ(env.id(), 5u);
  EXPECT_TRUE(env.cancel());
  EXPECT_EQ(env.method(), "");
}

TEST(ProtoDecode, ConcurrentFirstFailures) {
  // The first failed decode of a type builds what names the bad field; many
  // request threads may hit that at once.
  SilenceProtobufLogs();
  ws::Error error;
  error.set_code("\xff");
  cv::Hello hello;
  hello.add_folders("\xfe");
  ws::ProcList ok;
  ok.add_procs()->set_command("make");
  const std::string bad_error = error.SerializeAsString();
  const std::string bad_hello = hello.SerializeAsString();
  const std::string good = ok.SerializeAsString();

  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          ws::Error e;
          cv::Hello h;
          ws::ProcList l;
          auto a = Decode(bad_error, &e);
          auto b = Decode(bad_hello, &h);
          auto c = Decode(good, &l);
          if (a.has_value() ||
              a.error().Text() !=
                  "proto: field tessary.worksync.v1.Error.code contains invalid UTF-8" ||
              b.has_value() ||
              b.error().Text() !=
                  "proto: field tessary.computer.v1.Hello.folders contains invalid UTF-8" ||
              !c.has_value() || l.procs(0).command() != "make")
            ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Types built at run time: nesting depth, proto2 strings and extensions.

class ProtoDynamic : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto tree;
    tree.set_name("tree.proto");
    tree.set_package("t3");
    tree.set_syntax("proto3");
    auto* node = tree.add_message_type();
    node->set_name("Tree");
    AddField(node, "name", 1, pb::FieldDescriptorProto::TYPE_STRING);
    AddField(node, "child", 2, pb::FieldDescriptorProto::TYPE_MESSAGE)->set_type_name(".t3.Tree");
    ASSERT_NE(pool_.BuildFile(tree), nullptr);

    pb::FileDescriptorProto old;
    old.set_name("old.proto");
    old.set_package("t2");
    auto* rec = old.add_message_type();
    rec->set_name("Record");
    AddField(rec, "text", 1, pb::FieldDescriptorProto::TYPE_STRING);
    AddField(rec, "raw", 2, pb::FieldDescriptorProto::TYPE_BYTES);
    auto* range = rec->add_extension_range();
    range->set_start(100);
    range->set_end(200);
    auto* note = old.add_extension();
    note->set_name("note");
    note->set_number(100);
    note->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    note->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    note->set_extendee(".t2.Record");
    ASSERT_NE(pool_.BuildFile(old), nullptr);
  }

  static pb::FieldDescriptorProto* AddField(pb::DescriptorProto* m, const char* name, int number,
                                            pb::FieldDescriptorProto::Type type) {
    auto* f = m->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(type);
    return f;
  }

  std::unique_ptr<pb::Message> New(const char* type) {
    return std::unique_ptr<pb::Message>(
        factory_.GetPrototype(pool_.FindMessageTypeByName(type))->New());
  }

  // A Tree with `nesting` levels of child below the root; the innermost
  // one's name is `leaf`.
  std::unique_ptr<pb::Message> Chain(int nesting, const std::string& leaf) {
    auto root = New("t3.Tree");
    pb::Message* at = root.get();
    for (int i = 0; i < nesting; ++i) {
      const pb::FieldDescriptor* child = at->GetDescriptor()->FindFieldByName("child");
      at = at->GetReflection()->MutableMessage(at, child, &factory_);
    }
    at->GetReflection()->SetString(at, at->GetDescriptor()->FindFieldByName("name"), leaf);
    return root;
  }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
};

TEST_F(ProtoDynamic, NestingUpToTheParsersLimit) {
  SilenceProtobufLogs();
  auto deepest = Chain(kMaxNesting, "leaf");
  auto bytes = Encode(*deepest);
  ASSERT_TRUE(bytes.has_value());
  auto back = New("t3.Tree");
  ASSERT_TRUE(Decode(*bytes, back.get()).has_value());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *deepest));

  // The walk reaches the innermost level, on both sides.
  auto bad_leaf = Chain(kMaxNesting, "\xff");
  EXPECT_EQ(CheckStrings(*bad_leaf).error().Text(),
            "proto: field t3.Tree.name contains invalid UTF-8");
  std::string wire;
  ASSERT_TRUE(bad_leaf->SerializeToString(&wire));
  EXPECT_EQ(Decode(wire, back.get()).error().Text(),
            "proto: field t3.Tree.name contains invalid UTF-8");

  auto too_deep = Chain(kMaxNesting + 1, "leaf");
  auto st = CheckStrings(*too_deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrRecursionDepth()));
  EXPECT_EQ(st.error().Text(), kRecursionText);
  EXPECT_FALSE(Encode(*too_deep).has_value());
  // Which the parser would have refused anyway.
  ASSERT_TRUE(too_deep->SerializeToString(&wire));
  EXPECT_TRUE(Decode(wire, back.get()).error().Is(ErrCannotParse()));
}

TEST_F(ProtoDynamic, Proto2StringsAreCheckedAfterTheParse) {
  // The runtime accepts a proto2 string that is not UTF-8; Decode does not.
  const std::string wire("\x0a\x01\xff", 3);
  auto raw = New("t2.Record");
  ASSERT_TRUE(raw->ParseFromString(wire));
  auto m = New("t2.Record");
  auto st = Decode(wire, m.get());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "proto: field t2.Record.text contains invalid UTF-8");
  EXPECT_EQ(m->ByteSizeLong(), 0u);

  EXPECT_TRUE(Decode(std::string("\x12\x01\xff", 3), m.get()).has_value());  // raw is bytes
}

TEST_F(ProtoDynamic, ExtensionStringsAreChecked) {
  auto m = New("t2.Record");
  const pb::FieldDescriptor* note = pool_.FindExtensionByName("t2.note");
  ASSERT_NE(note, nullptr);
  m->GetReflection()->SetString(m.get(), note, "fine");
  EXPECT_TRUE(CheckStrings(*m).has_value());
  m->GetReflection()->SetString(m.get(), note, "\xc3");
  EXPECT_EQ(CheckStrings(*m).error().Text(), "proto: field t2.note contains invalid UTF-8");
}

// ---------------------------------------------------------------------------
// Protobuf's own logging.

TEST(ProtoLogs, NothingReachesStandardError) {
  // Error.code = "\xff": parsing it, and serializing such a message, both
  // make the runtime log an error.
  const std::string wire("\x0a\x01\xff", 3);

  std::string path = ::testing::TempDir() + "proto_test_stderr_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  ws::Error back;
  auto st = Decode(wire, &back);
  ws::Error unchecked;
  unchecked.set_code("\xff");
  std::string ignored;
  bool serialized = unchecked.SerializeToString(&ignored);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  off_t written = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path.c_str());

  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(serialized);
  EXPECT_EQ(written, 0);
}

}  // namespace
}  // namespace tessary::proto
