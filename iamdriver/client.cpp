#include "iamdriver/client.h"

namespace zerra::iamdriver {

Client::~Client() = default;

}  // namespace zerra::iamdriver
