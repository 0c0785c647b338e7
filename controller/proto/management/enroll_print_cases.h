// Test cases shared by the enroll tests of both command lines: the same
// command line, scripted reply and printed lines in each program.
#pragma once

#include <string>
#include <vector>

namespace zerra::management::testcases {

// One enroll command line with the exchange and output expected of it. The arguments lead to
// request_json, and reply_json leads to out and err. Output is given to the last blank and line
// feed, so changing a label in the printing functions means changing the cases here.
struct EnrollPrintCase {
  std::vector<std::string> args;  // after "enroll"
  std::string operation;
  // In protobuf's JSON form, 64-bit integers are written as strings, bytes as base64, and
  // enumerations as a name or a number.
  std::string reply_json;
  // Includes what the command adds by itself: create-node sends TYPE_SERVER and managed true
  // though no argument asks for them. Unset fields are absent, so a bare list-tokens sends "{}".
  std::string request_json;  // what the controller receives
  // A std::string holds the NUL byte that the fetch-script case needs; a plain C string would end
  // there.
  std::string out;           // standard output, exactly
  std::string err;           // standard error, exactly
};

// "#!/bin/sh\necho hi", a NUL byte, "x", no final line feed.
inline const std::string kScript("#!/bin/sh\necho hi\0x", 19);

// Besides plain replies, the cases cover missing fields (the second create-node prints
// ENROLLMENT_UNBOUND and "[]"), numbers without a name (7 and 9 print as digits) and an empty
// list, which prints nothing. list-tokens leaves out the token texts S1 and S2, and unbind leaves
// out the service names. fetch-script writes the content with no line feed added and its header to
// standard error. kScript has to stay defined above this list, which copies it during
// initialisation.
inline const std::vector<EnrollPrintCase> kEnrollPrintCases = {
    {{"create-node", "--parent-network", "p", "--name", "x"},
     "CreateNode",
     R"({"node_id":"n1","enrollment_state":"ENROLLMENT_TOKEN_ISSUED","service_names":["a","b"]})",
     R"({"parent_network_id":"p","name":"x","type":"TYPE_SERVER","managed":true})",
     "node_id: n1\nenrollment_state: ENROLLMENT_TOKEN_ISSUED\nservice_names: [a b]\n",
     ""},
    {{"create-node", "--parent-network", "p", "--service", "a"},
     "CreateNode",
     R"({"node_id":"n1"})",
     R"({"parent_network_id":"p","type":"TYPE_SERVER","managed":true,"service_names":["a"]})",
     "node_id: n1\nenrollment_state: ENROLLMENT_UNBOUND\nservice_names: []\n",
     ""},
    {{"mint-token", "--node-id", "n1"},
     "MintEnrollmentToken",
     R"({"token":"T","token_id":"i","node_id":"n1","expires_at":"1700000000"})",
     R"({"node_id":"n1"})",
     "token: T\ntoken_id: i\nnode_id: n1\nexpires_at: 1700000000\n",
     ""},
    {{"status", "--node-id", "n1"},
     "GetEnrollmentStatus",
     R"({"node_id":"n1","token_id":"i","enrollment_state":"ENROLLMENT_BOUND","node_state":"STATE_ONLINE",)"
     R"("last_event_at":"1700000001"})",
     R"({"node_id":"n1"})",
     "node_id: n1\ntoken_id: i\nenrollment_state: ENROLLMENT_BOUND\nnode_state: STATE_ONLINE\n"
     "last_event_at: 1700000001\n",
     ""},
    {{"status", "--token-id", "i"},
     "GetEnrollmentStatus",
     R"({"node_id":"n1","enrollment_state":7,"node_state":9})",
     R"({"token_id":"i"})",
     "node_id: n1\ntoken_id: \nenrollment_state: 7\nnode_state: 9\nlast_event_at: 0\n",
     ""},
    {{"list-tokens"},
     "ListEnrollmentTokens",
     R"({"tokens":[{"token":"S1","token_id":"i1","node_id":"n1","expires_at":"1"},)"
     R"({"token":"S2","token_id":"i2","node_id":"n2","expires_at":"2"}]})",
     "{}",
     "token_id: i1  node_id: n1  expires_at: 1\ntoken_id: i2  node_id: n2  expires_at: 2\n",
     ""},
    {{"list-tokens", "--network-id", "w", "--node-id", "n1"},
     "ListEnrollmentTokens",
     "{}",
     R"({"network_id":"w","node_id":"n1"})",
     "",
     ""},
    {{"unbind", "--node-id", "n1", "--reason", "swap"},
     "UnbindNode",
     R"({"node_id":"n1","service_names":["a"]})",
     R"({"node_id":"n1","reason":"swap"})",
     "node_id: n1\nenrollment_state: ENROLLMENT_UNBOUND\n",
     ""},
    {{"revoke-token", "--token-id", "u"},
     "RevokeEnrollmentToken",
     "{}",
     R"({"token_id":"u"})",
     "revoked\n",
     ""},
    {{"fetch-script", "--token", "T"},
     "FetchBootstrapScript",
     R"({"content":"IyEvYmluL3NoCmVjaG8gaGkAeA==","content_type":"text/x-shellscript","node_id":"n1",)"
     R"("cert_not_after":"1700000000"})",
     R"({"token":"T"})",
     kScript,
     "# node_id: n1  cert_not_after: 1700000000\n"},
};

}  // namespace zerra::management::testcases
