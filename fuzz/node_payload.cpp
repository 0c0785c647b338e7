// Node protocol messages as a node (or anyone holding a node certificate) sends
// them. The first byte picks the message. Every message decodes or is refused, and
// a decoded one encodes back to an equal message; a registration's `info` converts
// to the node record's form with all five parts present and, of two interfaces with
// one name, the later kept, and that form encodes for the store.
#include <google/protobuf/util/message_differencer.h>

#include <set>

#include "controller/api/grpc/node_info.h"
#include "controller/utils/json_builder.h"
#include "fuzz/target.h"
#include "proto/controller.pb.h"

namespace {

template <class M>
bool Decode(std::string_view data, M& m) {
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) return false;
  std::string again;
  ZERRA_FUZZ_CHECK(m.SerializeToString(&again));
  M back;
  ZERRA_FUZZ_CHECK(back.ParseFromString(again));
  ZERRA_FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(m, back));
  return true;
}

void Registration(std::string_view data) {
  zerra::SnRegistrationRequest req;
  if (!Decode(data, req)) return;
  const zerra::structs::Info info = zerra::grpcapi::convertNodeInfo(req);
  ZERRA_FUZZ_CHECK(info.Ipmi && info.Management && info.DeviceInfo && info.DeviceParam);
  ZERRA_FUZZ_CHECK(info.DeviceParam->CpuCore == req.info().param().cpu());
  ZERRA_FUZZ_CHECK(info.Ipmi->Key == req.info().ipmi().key());
  std::set<std::string> names;
  const auto& sent = req.info().interfaces();
  for (int i = sent.size() - 1; i >= 0; --i) {
    if (!names.insert(sent[i].name()).second) continue;  // a later one of this name won
    const auto& kept = info.Interfaces.at(sent[i].name());
    ZERRA_FUZZ_CHECK(kept.Ip == sent[i].ip());
    ZERRA_FUZZ_CHECK(kept.Tags == std::vector<std::string>(sent[i].tags().begin(), sent[i].tags().end()));
  }
  ZERRA_FUZZ_CHECK(info.Interfaces.size() == names.size());
  auto update = zerra::utils::JBuilder();
  update.Set("topoinfo", info);
  ZERRA_FUZZ_CHECK(!update.Build().empty());
}

void Payload(std::string_view data) {
  zerra::Payload p;
  if (!Decode(data, p)) return;
  // One case at most, and the getters of the others read as empty.
  ZERRA_FUZZ_CHECK(!(p.has_notification() && p.has_sn_registration_response()));
  if (!p.has_notification()) ZERRA_FUZZ_CHECK(p.notification().zerra_command().empty());
}

}  // namespace

ZERRA_FUZZ_TARGET(node_payload) {
  if (data.empty()) return;
  const unsigned char kind = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  switch (kind % 5) {
    case 0:
      return Registration(data);
    case 1:
      return Payload(data);
    case 2: {
      zerra::UpdateServiceStateRequest m;
      Decode(data, m);
      return;
    }
    case 3: {
      zerra::SendMessageRequest m;
      Decode(data, m);
      return;
    }
    default: {
      zerra::ReplyNotificationRequest m;
      Decode(data, m);
      return;
    }
  }
}
