// The real Tavrin answers the standard health checking service and server
// reflection on its Zelvor port. The caller is generic on purpose, as a probe
// or a tool without our schema would be: requests are protobuf bytes made by
// hand and sent through grpc::GenericStub, and replies are read field by
// field. Only the file descriptor that reflection hands back is decoded with
// libprotobuf's descriptor classes.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
constexpr const char* kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kHealthWatch = "/grpc.health.v1.Health/Watch";
// HealthCheckResponse.ServingStatus
constexpr uint64_t kServing = 1;
constexpr uint64_t kServiceUnknown = 3;
constexpr const char* kReflection = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// ---------------------------------------------------------------------------
// Protobuf wire format, by hand

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Field `number` holding `bytes` (a string, bytes or an embedded message).
std::string lengthDelimited(int number, const std::string& bytes) {
  std::string out;
  appendVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  appendVarint(out, bytes.size());
  return out + bytes;
}

struct Field {
  int number;
  uint64_t varint;     // for wire type 0
  std::string bytes;   // for wire type 2
};

// The fields of `message` in order; nothing when it is not well formed or
// holds a wire type that none of the replies read here should have.
std::optional<std::vector<Field>> fieldsOf(const std::string& message) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                            static_cast<int>(message.size()));
  std::vector<Field> fields;
  while (uint32_t tag = in.ReadTag()) {
    Field f{static_cast<int>(tag >> 3), 0, ""};
    uint32_t length = 0;
    switch (tag & 7) {
      case 0:
        if (!in.ReadVarint64(&f.varint)) return std::nullopt;
        break;
      case 2:
        if (!in.ReadVarint32(&length) || !in.ReadString(&f.bytes, static_cast<int>(length))) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    fields.push_back(std::move(f));
  }
  if (!in.ConsumedEntireMessage() || in.CurrentPosition() != static_cast<int>(message.size())) return std::nullopt;
  return fields;
}

// Every value of field `number` that is length-delimited.
std::vector<std::string> bytesOf(const std::vector<Field>& fields, int number) {
  std::vector<std::string> values;
  for (const auto& f : fields)
    if (f.number == number) values.push_back(f.bytes);
  return values;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

grpc::ByteBuffer bufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytesOfBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok())
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

// ---------------------------------------------------------------------------
// Calls through the generic stub

struct RawReply {
  grpc::Status status;
  std::string bytes;  // the reply message when the status is OK
};

void prepare(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  context.set_wait_for_ready(true);
}

// Waits for the completion of the step tagged `tag`, the only one pending on
// `cq`; its success flag, false also when nothing came in time.
bool completed(grpc::CompletionQueue& cq, intptr_t tag) {
  void* got = nullptr;
  bool ok = false;
  auto status = cq.AsyncNext(&got, &ok, std::chrono::system_clock::now() + kCallLimit + 5s);
  return status == grpc::CompletionQueue::GOT_EVENT && got == reinterpret_cast<void*>(tag) && ok;
}

RawReply unaryCall(grpc::GenericStub& stub, const std::string& method, const std::string& request) {
  grpc::ClientContext context;
  prepare(context);
  grpc::CompletionQueue cq;
  auto reader = stub.PrepareUnaryCall(&context, method, bufferOf(request), &cq);
  reader->StartCall();
  grpc::ByteBuffer response;
  RawReply reply;
  reader->Finish(&response, &reply.status, reinterpret_cast<void*>(1));
  if (!completed(cq, 1)) reply.status = grpc::Status(grpc::StatusCode::UNKNOWN, "no completion");
  if (reply.status.ok()) reply.bytes = bytesOfBuffer(response);
  return reply;
}

// One request on a reflection stream of its own, and the one reply to it.
RawReply reflect(grpc::GenericStub& stub, const std::string& request) {
  grpc::ClientContext context;
  prepare(context);
  grpc::CompletionQueue cq;
  RawReply reply;
  auto stream = stub.PrepareCall(&context, kReflection, &cq);
  grpc::ByteBuffer response;
  stream->StartCall(reinterpret_cast<void*>(1));
  bool sent = completed(cq, 1);
  if (sent) {
    stream->Write(bufferOf(request), reinterpret_cast<void*>(2));
    sent = completed(cq, 2);
  }
  if (sent) {
    stream->WritesDone(reinterpret_cast<void*>(3));
    sent = completed(cq, 3);
  }
  bool read = false;
  if (sent) {
    stream->Read(&response, reinterpret_cast<void*>(4));
    read = completed(cq, 4);
  }
  stream->Finish(&reply.status, reinterpret_cast<void*>(5));
  if (!completed(cq, 5)) reply.status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream did not finish");
  if (reply.status.ok() && !read) reply.status = grpc::Status(grpc::StatusCode::UNKNOWN, "no reply on the stream");
  if (reply.status.ok()) reply.bytes = bytesOfBuffer(response);
  return reply;
}

// A Watch call: the request sent at construction, then the status of each
// message as it comes. Cancelled and finished, if it is not yet, when it goes.
class WatchStream {
 public:
  WatchStream(grpc::GenericStub& stub, const std::string& service) {
    context_.set_wait_for_ready(true);  // no deadline: a watch lasts
    stream_ = stub.PrepareCall(&context_, kHealthWatch, &cq_);
    stream_->StartCall(tagOf(kStart));
    bool ok = awaitStep(kStart, kCallLimit).value_or(false);
    if (ok) {
      stream_->Write(bufferOf(service.empty() ? "" : lengthDelimited(1, service)), tagOf(kWrite));
      ok = awaitStep(kWrite, kCallLimit).value_or(false);
    }
    if (ok) {
      stream_->WritesDone(tagOf(kWritesDone));
      ok = awaitStep(kWritesDone, kCallLimit).value_or(false);
    }
    started_ = ok;
  }
  ~WatchStream() {
    if (!finished_) {
      context_.TryCancel();
      finish(kCallLimit);
    }
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  bool started() const { return started_; }
  // True once a read found the stream ended.
  bool ended() const { return ended_; }

  // The status of the next message when one comes within `limit`; nothing
  // when the stream ends first (ended()) or nothing came in time.
  std::optional<uint64_t> next(std::chrono::milliseconds limit) {
    if (ended_) return std::nullopt;
    if (!readPending_) {
      stream_->Read(&message_, tagOf(kRead));
      readPending_ = true;
    }
    std::optional<bool> read = awaitStep(kRead, limit);
    if (!read) return std::nullopt;
    readPending_ = false;
    if (!*read) {
      ended_ = true;
      return std::nullopt;
    }
    auto fields = fieldsOf(bytesOfBuffer(message_));
    if (!fields || fields->size() > 1 || (fields->size() == 1 && (*fields)[0].number != 1)) return 9999;
    return fields->empty() ? 0 : (*fields)[0].varint;
  }

  void cancel() { context_.TryCancel(); }

  // The stream's final status; UNKNOWN when it did not come within `limit`.
  grpc::Status finish(std::chrono::milliseconds limit) {
    finished_ = true;
    grpc::Status status;
    stream_->Finish(&status, tagOf(kFinish));
    if (!awaitStep(kFinish, limit)) return grpc::Status(grpc::StatusCode::UNKNOWN, "no final status in time");
    return status;
  }

 private:
  enum Step : intptr_t { kStart = 1, kWrite, kWritesDone, kRead, kFinish };
  static void* tagOf(Step step) { return reinterpret_cast<void*>(static_cast<intptr_t>(step)); }

  // The success flag of `step`, once it completed within `limit`; other
  // steps that complete meanwhile are kept for their own wait.
  std::optional<bool> awaitStep(Step step, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::system_clock::now() + limit;
    while (done_.count(step) == 0) {
      void* tag = nullptr;
      bool ok = false;
      if (cq_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return std::nullopt;
      done_[static_cast<Step>(reinterpret_cast<intptr_t>(tag))] = ok;
    }
    bool ok = done_[step];
    done_.erase(step);
    return ok;
  }

  grpc::ClientContext context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  grpc::ByteBuffer message_;
  std::map<Step, bool> done_;
  bool started_ = false;
  bool readPending_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The server, started once for all tests here

class HealthAndReflection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new kvtest::TavrinTree();
    port_ = kvtest::freePort();
    tree_->writeConfig(kvtest::tavrinConfig(port_, /*cacheSize=*/4, /*queues=*/1, /*threads=*/2, "LRU"));
    server_ = kvtest::startTavrin(*tree_).release();
    listening_ = kvtest::waitUntilListening(*server_, port_, kStartLimit);
    stub_ = new grpc::GenericStub(
        grpc::CreateChannel("localhost:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete stub_;
    delete server_;  // kills it
    delete tree_;
  }
  void SetUp() override {
    ASSERT_TRUE(listening_) << "Tavrin did not start; stdout:\n" << server_->out() << server_->err();
  }

  static kvtest::TavrinTree* tree_;
  static kvtest::Process* server_;
  static grpc::GenericStub* stub_;
  static int port_;
  static bool listening_;
};

kvtest::TavrinTree* HealthAndReflection::tree_ = nullptr;
kvtest::Process* HealthAndReflection::server_ = nullptr;
grpc::GenericStub* HealthAndReflection::stub_ = nullptr;
int HealthAndReflection::port_ = 0;
bool HealthAndReflection::listening_ = false;

// ---------------------------------------------------------------------------
// Health

TEST_F(HealthAndReflection, HealthCheckAnswersForTheServerAndForZelvor) {
  struct Case {
    std::string service;  // HealthCheckRequest.service; empty: the server as a whole
    grpc::StatusCode code;
  } cases[] = {
      {"", grpc::StatusCode::OK},
      {"zelvor.Zelvor", grpc::StatusCode::OK},
      {"zelvor.Nothing", grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("service \"" + c.service + "\"");
    RawReply reply = unaryCall(*stub_, kHealthCheck, c.service.empty() ? "" : lengthDelimited(1, c.service));
    ASSERT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
    if (c.code != grpc::StatusCode::OK) continue;
    auto fields = fieldsOf(reply.bytes);
    ASSERT_TRUE(fields) << "unreadable reply " << hex(reply.bytes);
    ASSERT_EQ(fields->size(), 1u) << hex(reply.bytes);
    EXPECT_EQ((*fields)[0].number, 1) << hex(reply.bytes);
    EXPECT_EQ((*fields)[0].varint, kServing) << hex(reply.bytes);
  }
}

TEST_F(HealthAndReflection, WatchSendsTheCurrentStatusAtOnceAndStaysOpen) {
  struct Case {
    std::string service;
    uint64_t status;
  } cases[] = {
      {"", kServing},
      {"zelvor.Zelvor", kServing},
      {"zelvor.Nothing", kServiceUnknown},  // an unknown name is told so, and the watch goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("service \"" + c.service + "\"");
    WatchStream watch(*stub_, c.service);
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.next(kCallLimit), std::optional<uint64_t>(c.status));
    // Nothing changes, so nothing more comes, and the stream stays open.
    EXPECT_EQ(watch.next(300ms), std::nullopt);
    EXPECT_FALSE(watch.ended());
  }
}

// A cancelled watch ends on both sides: the caller hears CANCELLED, and the
// server, which holds a call for every open watch, goes on serving watches
// and checks after many.
TEST_F(HealthAndReflection, WatchEndsWhenTheCallerCancels) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("watch " + std::to_string(i));
    WatchStream watch(*stub_, i % 2 ? "zelvor.Zelvor" : "");
    ASSERT_TRUE(watch.started());
    if (i % 3 != 0) {
      ASSERT_EQ(watch.next(kCallLimit), std::optional<uint64_t>(kServing));
    }
    watch.cancel();
    EXPECT_EQ(watch.next(kCallLimit), std::nullopt);
    EXPECT_TRUE(watch.ended());
    EXPECT_EQ(watch.finish(kCallLimit).error_code(), grpc::StatusCode::CANCELLED);
  }
  RawReply check = unaryCall(*stub_, kHealthCheck, "");
  EXPECT_TRUE(check.status.ok()) << check.status.error_message();
  WatchStream after(*stub_, "");
  EXPECT_EQ(after.next(kCallLimit), std::optional<uint64_t>(kServing));
  EXPECT_TRUE(server_->running()) << server_->err();
}

TEST(HealthWatch, EndsWhenTheServerStops) {
  kvtest::TavrinTree tree;
  const int port = kvtest::freePort();
  tree.writeConfig(kvtest::tavrinConfig(port, /*cacheSize=*/4, /*queues=*/2, /*threads=*/2, "LRU"));
  auto server = kvtest::startTavrin(tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out() << server->err();
  grpc::GenericStub stub(grpc::CreateChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  WatchStream watch(stub, "zelvor.Zelvor");
  ASSERT_TRUE(watch.started());
  ASSERT_EQ(watch.next(kCallLimit), std::optional<uint64_t>(kServing));
  server->kill(SIGTERM);
  EXPECT_EQ(watch.next(kCallLimit), std::nullopt);
  EXPECT_TRUE(watch.ended()) << "the watch outlived the server";
  EXPECT_FALSE(watch.finish(kCallLimit).ok());
}

// ---------------------------------------------------------------------------
// Reflection

// ServerReflectionRequest fields and ServerReflectionResponse fields.
constexpr int kFileByFilename = 3;
constexpr int kFileContainingSymbol = 4;
constexpr int kListServices = 7;
constexpr int kFileDescriptorResponse = 4;
constexpr int kListServicesResponse = 6;
constexpr int kErrorResponse = 7;

// The fields of the reply's one `which` part; fails the test when the call
// failed or the reply holds something else.
std::vector<Field> replyPart(grpc::GenericStub& stub, const std::string& request, int which) {
  RawReply reply = reflect(stub, request);
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  auto fields = fieldsOf(reply.bytes);
  EXPECT_TRUE(fields) << "unreadable reply " << hex(reply.bytes);
  if (!fields) return {};
  std::vector<std::string> parts = bytesOf(*fields, which);
  EXPECT_EQ(parts.size(), 1u) << "reply " << hex(reply.bytes);
  if (parts.size() != 1) return {};
  auto inner = fieldsOf(parts[0]);
  EXPECT_TRUE(inner) << "unreadable part " << hex(parts[0]);
  return inner ? *inner : std::vector<Field>{};
}

TEST_F(HealthAndReflection, ReflectionListsZelvorBesideHealthAndItself) {
  std::vector<std::string> names;
  for (const auto& service : bytesOf(replyPart(*stub_, lengthDelimited(kListServices, ""), kListServicesResponse), 1)) {
    auto fields = fieldsOf(service);
    ASSERT_TRUE(fields) << hex(service);
    for (const auto& name : bytesOf(*fields, 1)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                                             "zelvor.Zelvor"};
  EXPECT_EQ(names, expected);
}

TEST_F(HealthAndReflection, ReflectionGivesTheSchemaWithTheThreeMethods) {
  struct Method {
    const char* name;
    const char* input;
    const char* output;
  };
  const std::vector<Method> expected = {{"GetValues", ".zelvor.Request", ".zelvor.Response"},
                                        {"PutValues", ".zelvor.Request", ".zelvor.Response"},
                                        {"DelValue", ".zelvor.Request", ".zelvor.Response"}};
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"the file holding zelvor.Zelvor", lengthDelimited(kFileContainingSymbol, "zelvor.Zelvor")},
      {"the file holding one method", lengthDelimited(kFileContainingSymbol, "zelvor.Zelvor.PutValues")},
      {"the file holding a message", lengthDelimited(kFileContainingSymbol, "zelvor.Request")},
      {"the file by its name", lengthDelimited(kFileByFilename, "keyvalue.proto")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files = bytesOf(replyPart(*stub_, c.request, kFileDescriptorResponse), 1);
    ASSERT_EQ(files.size(), 1u) << "the schema imports nothing, so one file comes back";
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(files[0])) << hex(files[0]);
    EXPECT_EQ(file.name(), "keyvalue.proto");
    EXPECT_EQ(file.package(), "zelvor");
    EXPECT_EQ(file.syntax(), "proto3");
    ASSERT_EQ(file.service_size(), 1);
    const auto& service = file.service(0);
    EXPECT_EQ(service.name(), "Zelvor");
    ASSERT_EQ(service.method_size(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& method = service.method(static_cast<int>(i));
      EXPECT_EQ(method.name(), expected[i].name);
      EXPECT_EQ(method.input_type(), expected[i].input) << method.name();
      EXPECT_EQ(method.output_type(), expected[i].output) << method.name();
      EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.name() << " is unary";
    }
    std::vector<std::string> messages;
    for (const auto& m : file.message_type()) messages.push_back(m.name());
    EXPECT_EQ(messages, (std::vector<std::string>{"Request", "Response"}));
  }
}

// A tool that lists a service can also learn how to call it: the health
// check included, whose schema gRPC's built-in service does not carry.
TEST_F(HealthAndReflection, ReflectionDescribesEveryServiceItLists) {
  struct Case {
    const char* service;
    const char* file;
    std::vector<std::string> methods;
  } cases[] = {
      {"zelvor.Zelvor", "keyvalue.proto", {"GetValues", "PutValues", "DelValue"}},
      {"grpc.health.v1.Health", "grpc/health/v1/health.proto", {"Check", "Watch"}},
      {"grpc.reflection.v1alpha.ServerReflection", "src/proto/grpc/reflection/v1alpha/reflection.proto",
       {"ServerReflectionInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    std::vector<std::string> files =
        bytesOf(replyPart(*stub_, lengthDelimited(kFileContainingSymbol, c.service), kFileDescriptorResponse), 1);
    ASSERT_FALSE(files.empty());
    // The file holding the service comes first, the files it imports after.
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(files[0])) << hex(files[0]);
    EXPECT_EQ(file.name(), c.file);
    std::string name = c.service;
    const std::string package = name.substr(0, name.rfind('.'));
    EXPECT_EQ(file.package(), package);
    std::vector<std::string> methods;
    for (const auto& service : file.service())
      if (package + "." + service.name() == name)
        for (const auto& m : service.method()) methods.push_back(m.name());
    EXPECT_EQ(methods, c.methods);
  }
}

TEST_F(HealthAndReflection, ReflectionAnswersNotFoundForNamesItDoesNotHold) {
  constexpr uint64_t kNotFound = 5;
  const std::string requests[] = {
      lengthDelimited(kFileContainingSymbol, "zelvor.Nothing"),
      lengthDelimited(kFileByFilename, "nothing.proto"),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE("request " + hex(request));
    std::vector<Field> error = replyPart(*stub_, request, kErrorResponse);
    auto code = std::find_if(error.begin(), error.end(), [](const Field& f) { return f.number == 1; });
    ASSERT_NE(code, error.end());
    EXPECT_EQ(code->varint, kNotFound);
  }
}

// ---------------------------------------------------------------------------
// Zelvor beside them

TEST_F(HealthAndReflection, ZelvorAnswersAsBeforeOnTheSameChannel) {
  // Request: key = 1, value = 2, type = 3; Response: value = 1.
  auto request = [](const std::string& key, const std::string& value, int type) {
    std::string bytes = lengthDelimited(1, key);
    if (!value.empty()) bytes += lengthDelimited(2, value);
    bytes += '\x18';
    appendVarint(bytes, static_cast<uint64_t>(type));
    return bytes;
  };
  struct Case {
    const char* method;
    std::string request;
    std::string reply;
  } cases[] = {
      {"/zelvor.Zelvor/GetValues", request("beside", "", 1), "key not found"},
      {"/zelvor.Zelvor/PutValues", request("beside", "health", 2), "health"},
      {"/zelvor.Zelvor/GetValues", request("beside", "", 1), "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + hex(c.request));
    unaryCall(*stub_, kHealthCheck, "");
    RawReply reply = unaryCall(*stub_, c.method, c.request);
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.bytes, lengthDelimited(1, c.reply));
  }
}

}  // namespace
