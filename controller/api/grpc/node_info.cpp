/*
 * Copies the hardware, address and interface details of a node's registration request into a
 * structs::Info, in one function that keeps no state.
 */
#include "controller/api/grpc/node_info.h"

namespace zerra::grpcapi {

structs::Info convertNodeInfo(const zerra::SnRegistrationRequest& req) {
  const auto& in = req.info();
  structs::Info info;
  // Protobuf getters return a default instance for a part that is unset, so no presence check is
  // needed and the part is still created, with empty strings or zeros.
  info.Ipmi = structs::Ipmi{.Ip = in.ipmi().ip(), .Username = in.ipmi().username(), .Key = in.ipmi().key()};
  info.Management = structs::Management{.Hostname = in.management().hostname(), .Ip = in.management().ip()};
  info.DeviceInfo = structs::DeviceInfo{
      .SerialNumber = in.info().serial_number(), .Vendor = in.info().vendor(), .Model = in.info().model()};
  info.DeviceParam = structs::DeviceParam{
      .CpuCore = in.param().cpu(), .Memory = in.param().memory(), .Disk = in.param().disk()};
  for (const auto& itf : in.interfaces())
    info.Interfaces[itf.name()] = structs::Interface{
        .Ip = itf.ip(), .Tags = std::vector<structs::NetIfType>(itf.tags().begin(), itf.tags().end())};
  return info;
}

}  // namespace zerra::grpcapi
