// The request side of a login device. The wire cannot mark a field as unchanged,
// so every field of the record is sent.
#pragma once

#include "iamdriver/structs/account.h"
#include "proto/iam.pb.h"

namespace zerra::iamdriver {

::iam::Device deviceToProtoDevice(const structs::Device& device);
::iam::Device::Info deviceInfoToProtoDeviceInfo(const structs::DeviceInfo& info);
structs::DeviceInfo protoDeviceInfoToDeviceInfo(const ::iam::Device::Info& info);

}  // namespace zerra::iamdriver
