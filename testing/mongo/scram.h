// SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) for the one configured
// user, with the server's own password digest for SHA-1.
#pragma once

#include <expected>
#include <string>

#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

class Scram {
 public:
  Scram(std::string user, const std::string& password);
  const std::string& user() const { return user_; }

  struct Conversation {
    bool sha256 = true;
    std::string client_first_bare;
    std::string server_first;
    std::string nonce;
    bool proven = false;
  };

  // The server's first message for the client's first one.
  std::expected<std::string, CmdError> Start(const std::string& mechanism, const std::string& client_first,
                                             Conversation* c) const;
  // Checks the client's proof; the server's final message.
  std::expected<std::string, CmdError> Finish(Conversation* c, const std::string& client_final) const;

 private:
  struct Keys {
    std::string salt;
    int iterations = 0;
    std::string stored_key;
    std::string server_key;
  };
  std::string user_;
  Keys sha1_, sha256_;
};

std::string Base64Encode(const std::string& in);
bool Base64Decode(const std::string& in, std::string* out);

}  // namespace zerra::testing::mongo
