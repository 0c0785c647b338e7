// The device calls.
#include "iamdriver/device.h"

#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

using Stub = ::iam::Iam::Stub;

::iam::Device::Info deviceInfoToProtoDeviceInfo(const structs::DeviceInfo& in) {
  ::iam::Device::Info out;
  out.set_category(in.Category);
  out.set_type(in.Type);
  out.set_os(in.OS);
  out.set_language(in.Language);
  out.set_name(in.Name);
  out.set_model(in.Model);
  out.set_serial_number(in.SerialNumber);
  out.set_push_token(in.PushToken);
  out.set_metadata(in.Metadata);
  out.set_version(in.Version);
  return out;
}

// The category, type and language numbers are cast across without a range check, so a number that
// has no name on this side is carried along as it is.
structs::DeviceInfo protoDeviceInfoToDeviceInfo(const ::iam::Device::Info& in) {
  // By name: the wire orders version after push_token and metadata.
  return {.Category = static_cast<structs::DeviceCategory>(in.category()),
          .Type = static_cast<structs::DeviceType>(in.type()),
          .OS = in.os(),
          .Language = static_cast<structs::DeviceLanguage>(in.language()),
          .Name = in.name(),
          .Model = in.model(),
          .SerialNumber = in.serial_number(),
          .Version = in.version(),
          .PushToken = in.push_token(),
          .Metadata = in.metadata()};
}

::iam::Device deviceToProtoDevice(const structs::Device& in) {
  ::iam::Device out;
  // The ID lies outside the info message, so it is set here; the converter below takes the same
  // record as a DeviceInfo and fills the rest.
  out.set_id(in.ID);
  *out.mutable_info() = deviceInfoToProtoDeviceInfo(in);
  return out;
}

// A field left empty in `device` is sent empty. To change one field, take the device from
// AccountGet, change it there and pass the whole record back.
Err Instance::DeviceInfoUpdate(const std::string& serviceName, const std::string& accountID,
                               const structs::Device& device) {
  ::iam::Device::UpdateInfo req;
  req.set_service_name(serviceName);
  req.set_account_id(accountID);
  *req.mutable_device() = deviceToProtoDevice(device);
  // The reply holds nothing for the caller: success becomes an empty Err, a failure the error that
  // invoke gave.
  return outcome(invoke(&Stub::DeviceInfoUpdate, req));
}

Err Instance::DeviceDelete(const std::string& serviceName, const std::string& accountID,
                           const std::string& deviceID) {
  ::iam::Device::Id req;
  req.set_service_name(serviceName);
  req.set_account_id(accountID);
  req.set_device_id(deviceID);
  return outcome(invoke(&Stub::DeviceDelete, req));
}

}  // namespace zerra::iamdriver
