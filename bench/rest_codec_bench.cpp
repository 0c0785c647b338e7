// The REST codec against protobuf's own JSON: printing answers into the
// envelope (a 1,000-node list and the controller information) beside
// MessageToJsonString with the same options and no nulls (the floor), and
// decoding a node-creation body and a 10-parameter query beside
// JsonStringToMessage. Prints MB/s and messages/s, then each pair's ratio.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <map>
#include <string>

#include "controller/api/restful/gateway/envelope.h"
#include "controller/proto/management/rest_decode.h"
#include "controller/proto/management/zerra_management.pb.h"

namespace {

namespace pb = zerra_management;
using zerra::management::DecodeRequest;
using zerra::management::RequestForm;

// Each id ends in 100000000000 + i, twelve digits for any int i from 0 up, so all ids have the
// same length and the printed size hardly depends on which node is written.
pb::Node_List NodeList(int nodes) {
  pb::Node_List list;
  for (int i = 0; i < nodes; ++i) {
    pb::Node* n = list.add_nodes();
    const std::string id = "6f1c2e8a-4b7d-4c1e-9a3f-" + std::to_string(100000000000 + i);
    n->set_node_id(id);
    n->set_type(pb::Node_Type_TYPE_ROUTER);
    n->set_name("edge-router-" + std::to_string(i));
    n->set_description("rack 4, row 2");
    n->set_network_id("0b9e6f7d-2a41-4c55-8e0f-3d7c1b2a9e10");
    n->set_managed(true);
    n->set_enrollment_state(pb::Node_EnrollmentState_ENROLLMENT_BOUND);
    pb::Location* loc = n->mutable_location();
    loc->set_latitude(48.137154);
    loc->set_longitude(11.576124);
    loc->set_address("Marienplatz 1");
    loc->set_location_tier("site");
    auto* topo = n->mutable_topo_info();
    for (int k = 0; k < 4; ++k) {
      auto* itf = topo->add_interfaces();
      itf->set_name("eth" + std::to_string(k));
      // The modulo keeps the third octet within 0 to 249, so node 250 gets the addresses of node 0
      // again; the fourth runs from 1 to 4.
      itf->set_ip("10.0." + std::to_string(i % 250) + "." + std::to_string(k + 1));
      itf->add_tags("data");
      itf->add_tags("uplink");
    }
    topo->mutable_param()->set_cpu(16);
    // The shift needs the 64-bit operand: 64 << 30 is 68719476736, which does not fit a 32-bit
    // int. The link bandwidth below is widened for the same reason.
    topo->mutable_param()->set_memory(int64_t{64} << 30);
    auto* sn = n->mutable_service_node();
    sn->set_state(pb::Node_NodeState_STATE_ONLINE);
    for (const char* name : {"dns", "dhcp", "ntp"}) {
      auto* s = sn->add_services();
      s->set_name(name);
      s->set_state(pb::Node_ServiceState_STATE_RUNNING);
      s->set_config("listen: 0.0.0.0\nport: 53\n");
    }
    auto* link = list.add_links();
    link->set_link_id("link-" + std::to_string(i));
    link->set_from_id(id);
    link->set_from_interface("eth0");
    // The links form a ring: with 1,000 nodes, node 999 points back to node 0. A list of one node
    // links to itself, and with zero nodes the loop body, and so the modulo, is not reached.
    link->set_to_id("6f1c2e8a-4b7d-4c1e-9a3f-" + std::to_string(100000000000 + (i + 1) % nodes));
    link->set_to_interface("eth1");
    link->set_bandwidth(uint64_t{10} << 30);
  }
  return list;
}

pb::ControllerInfo Info() {
  pb::ControllerInfo info;
  info.set_zerrac_version("v26.10.5");
  (*info.mutable_service_versions())["dns"] = "v3.2.1";
  (*info.mutable_service_versions())["dhcp"] = "v1.0";
  info.set_port(52762);
  return info;
}

// By default protobuf leaves out primitive fields that hold their default value and prints enums
// by name. Both settings change how much text is written, so altering them shifts the baseline of
// the print ratios.
google::protobuf::util::JsonPrintOptions PrintOptions() {
  google::protobuf::util::JsonPrintOptions o;
  o.always_print_primitive_fields = true;
  o.always_print_enums_as_ints = true;
  return o;
}

// Takes the size of one message, not a running sum, and multiplies it by the iterations: 500
// iterations of 200 bytes count as 100,000 bytes. Call it after the timing loop, when the
// iteration count is final.
void Count(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The message comes from a function given as template argument, so each instantiation is a
// benchmark of its own. Message and marshaler are made before the loop and stay out of the timing.
template <const google::protobuf::Message& (*Make)()>
void BM_Print_Envelope(benchmark::State& state) {
  const auto& m = Make();
  const auto marshaler = zerra::gateway::newEnvelopeMarshaler();
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = marshaler.Marshal(m);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  Count(state, bytes);
}

template <const google::protobuf::Message& (*Make)()>
void BM_Print_Protobuf(benchmark::State& state) {
  const auto& m = Make();
  const auto options = PrintOptions();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string for each pass, so its allocation is part of the measured time and no earlier
    // output can add to the size.
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(m, &out, options);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  Count(state, bytes);
}

// Built on the first call and kept until the program ends, so the reference stays valid and both
// printers, over all their runs, work on the same object.
const google::protobuf::Message& NodeList1000() {
  static const pb::Node_List list = NodeList(1000);
  return list;
}
const google::protobuf::Message& ControllerInfo() {
  static const pb::ControllerInfo info = Info();
  return info;
}

// PrintRatios pairs runs by the text before the last slash, so both names of a pair must agree up
// to there and the baseline must end in "protobuf". Options that append to the name, such as
// UseRealTime or Threads, would break the match.
BENCHMARK(BM_Print_Envelope<NodeList1000>)->Name("Print/NodeList1000/envelope");
BENCHMARK(BM_Print_Protobuf<NodeList1000>)->Name("Print/NodeList1000/protobuf");
BENCHMARK(BM_Print_Envelope<ControllerInfo>)->Name("Print/ControllerInfo/envelope");
BENCHMARK(BM_Print_Protobuf<ControllerInfo>)->Name("Print/ControllerInfo/protobuf");

const std::string kCreateBody =
    R"({"parentNetworkId":"0b9e6f7d-2a41-4c55-8e0f-3d7c1b2a9e10","type":"TYPE_ROUTER",)"
    R"("name":"edge-router-7","description":"rack 4, row 2","managed":true,)"
    R"("location":{"latitude":48.137154,"longitude":11.576124,"address":"Marienplatz 1"},)"
    R"("info":{"interfaces":[{"name":"eth0","ip":"10.0.0.1","tags":["data","uplink"]},)"
    R"({"name":"eth1","ip":"10.0.1.1","tags":["data"]}],"param":{"cpu":"16"}},)"
    R"("serviceNames":["dns","dhcp","ntp"]})";

// Ten parameters, the repeated field among them, and the same request as JSON.
const std::string kQuery =
    "nodeId=6f1c2e8a-4b7d-4c1e-9a3f-100000000007&serviceName=dns&opId=0b9e6f7d-2a41-4c55-8e0f-3d7c1b2a9e10"
    "&opParams=a&opParams=b%20c&opParams=d&opParams=e&opParams=f&opParams=g&opParams=h+i";
// Must stay equal in meaning to kQuery: "b%20c" and "h+i" there are "b c" and "h i" here, and the
// seven opParams keep their order.
const std::string kQueryAsBody = R"({"nodeId":"6f1c2e8a-4b7d-4c1e-9a3f-100000000007","serviceName":"dns",)"
                                 R"("opId":"0b9e6f7d-2a41-4c55-8e0f-3d7c1b2a9e10",)"
                                 R"("opParams":["a","b c","d","e","f","g","h i"]})";

void BM_DecodeBody_Ours(benchmark::State& state) {
  for (auto _ : state) {
    pb::Node_Create m;
    // A new message for each pass keeps repeated fields from growing; its construction and
    // destruction are timed here and in the protobuf counterpart alike.
    benchmark::DoNotOptimize(DecodeRequest(RequestForm::kBody, "", kCreateBody, m));
  }
  Count(state, kCreateBody.size());
}

// The text is passed by address, which as a template argument must name an object with static
// storage, hence the constants at namespace scope.
template <const std::string* Body, class M>
void BM_Decode_Protobuf(benchmark::State& state) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  for (auto _ : state) {
    M m;
    benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(*Body, &m, options));
  }
  Count(state, Body->size());
}

void BM_DecodeQuery_Ours(benchmark::State& state) {
  for (auto _ : state) {
    pb::Node_SetConfigOp m;
    benchmark::DoNotOptimize(DecodeRequest(RequestForm::kQuery, kQuery, "", m));
  }
  // Counts the query text, while the protobuf side counts its longer JSON form, so compare this
  // pair by time per message rather than by MB/s.
  Count(state, kQuery.size());
}

BENCHMARK(BM_DecodeBody_Ours)->Name("Decode/NodeCreateBody/ours");
BENCHMARK(BM_Decode_Protobuf<&kCreateBody, pb::Node_Create>)->Name("Decode/NodeCreateBody/protobuf");
BENCHMARK(BM_DecodeQuery_Ours)->Name("Decode/Query10/ours");
BENCHMARK(BM_Decode_Protobuf<&kQueryAsBody, pb::Node_SetConfigOp>)->Name("Decode/Query10/protobuf");

// Keeps each run's time per message so the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregate rows such as mean or median are skipped. With repetitions the runs share one name,
    // and the last one overwrites the earlier times.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns_per_op_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    std::printf("\nspeed against protobuf's JSON (above 1: faster)\n");
    for (const auto& [name, ns] : ns_per_op_) {
      // "Decode/Query10/ours" is cut to "Decode/Query10" and looked up as
      // "Decode/Query10/protobuf".
      const auto slash = name.rfind('/');
      if (name.substr(slash + 1) == "protobuf") continue;
      auto theirs = ns_per_op_.find(name.substr(0, slash) + "/protobuf");
      // A filter on the command line can leave out the baseline; such a run gets no ratio. The
      // zero check guards the division below.
      if (theirs == ns_per_op_.end() || ns == 0) continue;
      // Baseline time over own time: 3000 ns against 1500 ns prints 2.00x.
      std::printf("  %-40s %6.2fx\n", name.c_str(), theirs->second / ns);
    }
  }

 private:
  std::map<std::string, double> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter must outlive the run, since the times it gathers are read only afterwards by
  // PrintRatios.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
