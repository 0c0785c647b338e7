/*
 * Builds the command group with list, describe and call, and runs each against the service named
 * in the configuration. List and describe work from descriptors alone and need no connection. Call
 * resolves the method, reads the body, fetches the token, fixes the deadline and dials, in that
 * order, then hands over to CallUnary or CallServerStream. The configuration is shared by all
 * three run callbacks.
 */
#include <chrono>
#include <ostream>

#include "base/printf.h"
#include "internal/cli/grpccall/grpccall.h"

namespace zerra::grpccall {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};

// The test for both directions has to come first, or a bidirectional method would be reported as
// "client-stream".
std::string_view Kind(const pb::MethodDescriptor& m) {
  if (m.client_streaming() && m.server_streaming()) return "bidi-stream";
  if (m.client_streaming()) return "client-stream";
  if (m.server_streaming()) return "server-stream";
  return "unary";
}

// Writes one line per method in descriptor order, with tabs between name, kind and types, for
// example "GetInfo", "unary", "zerra_management.Empty -> zerra_management.ControllerInfo".
Err List(const CommandConfig& cfg, std::ostream& out) {
  auto svc = resolveService(cfg.ServiceName);
  if (!svc) return svc.error();
  for (int i = 0; i < (*svc)->method_count(); i++) {
    const pb::MethodDescriptor& m = *(*svc)->method(i);
    out << m.name() << '\t' << Kind(m) << '\t' << m.input_type()->full_name() << " -> "
        << m.output_type()->full_name() << '\n';
  }
  return Err();
}

Err Describe(const CommandConfig& cfg, const std::string& method_text, std::ostream& out) {
  auto found = resolveMethod(cfg.ServiceName, method_text);
  if (!found) return found.error();
  const auto& [svc, m] = *found;
  // The template is made before anything is printed, so a failure leaves no partial description in
  // the output.
  auto tmpl = JSONTemplate(*m->input_type());
  if (!tmpl) return tmpl.error();
  out << "method: " << fullMethod(*svc, *m) << '\n'
      << "input:  " << m->input_type()->full_name() << '\n'
      << "output: " << m->output_type()->full_name() << '\n';
  if (m->client_streaming() || m->server_streaming())
    out << "stream: client=" << (m->client_streaming() ? "true" : "false")
        << " server=" << (m->server_streaming() ? "true" : "false") << '\n';
  else
    out << "stream: unary\n";
  out << "json_template:\n" << *tmpl << '\n';
  return Err();
}

struct CallFlags {
  std::string json;
  std::string json_file;
  bool no_auth = false;
};

Err Call(const CommandConfig& cfg, const CallFlags& flags, const std::string& method_text,
         std::ostream& out) {
  auto found = resolveMethod(cfg.ServiceName, method_text);
  if (!found) return found.error();
  const auto& [svc, m] = *found;
  // Refused before the body or the token is read, since one JSON body cannot stand for a stream of
  // requests here.
  if (m->client_streaming())
    return Errorf("%s uses client streaming, which this CLI does not support yet", m->name());
  auto body = readPayload(flags.json, flags.json_file, cfg.DefaultJSON);
  if (!body) return body.error();

  std::string token;
  // Token is asked for only when its result will be attached, so --no-auth works even where no
  // token can be obtained.
  if (cfg.AuthByDefault && !flags.no_auth && cfg.Token) {
    auto t = cfg.Token();
    if (!t) return t.error();
    token = *t;
  }
  // One deadline for the whole command, counted from here.
  auto timeout = cfg.Timeout ? cfg.Timeout() : std::chrono::nanoseconds{0};
  // Zero stands for "not configured" as well: a missing Timeout function, 0 s and -1 s all lead to
  // 30 s.
  if (timeout <= std::chrono::nanoseconds{0}) timeout = kDefaultTimeout;
  management::CallOptions options;
  // The deadline is a point in time, so connecting counts against it, and so does a whole server
  // stream however many answers it brings. The cast is needed where the system clock ticks more
  // coarsely than nanoseconds.
  options.deadline = std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);

  // A missing Endpoint function gives an empty string, which Dial refuses with its own error.
  auto conn = Dial(cfg.Endpoint ? cfg.Endpoint() : std::string(), token);
  if (!conn) return conn.error();
  if (m->server_streaming()) return CallServerStream(options, *conn, *svc, *m, out, *body);
  auto answer = CallUnary(options, *conn, *svc, *m, *body);
  if (!answer) return answer.error();
  out << *answer;
  return Err();
}

}  // namespace

std::unique_ptr<cmdline::Command> NewCommand(CommandConfig cfg) {
  // The run callbacks are called after this function has returned, so each holds a share of the
  // configuration instead of a reference to the parameter.
  auto config = std::make_shared<const CommandConfig>(std::move(cfg));
  auto group = std::make_unique<cmdline::Command>(config->Use, config->Short);
  group->long_help =
      "Call the generated gRPC operations with payloads in the protocol-buffers JSON mapping.\n"
      "\n"
      "The commands use the protocol descriptors compiled into this program and the configured\n"
      "gRPC endpoint, so the same operations that the REST and web clients use can be\n"
      "exercised from the command line.";

  auto list = std::make_unique<cmdline::Command>("list", "List available RPC methods");
  list->args = cmdline::Args::None();
  list->run = [config](cmdline::Command& c, const std::vector<std::string>&) {
    return List(*config, c.Out());
  };
  group->AddCommand(std::move(list));

  auto describe = std::make_unique<cmdline::Command>(
      "describe METHOD", "Describe one RPC method and print an input JSON template");
  // Exactly one argument is a precondition of the callback, which reads args[0] without checking.
  describe->args = cmdline::Args::Exactly(1);
  describe->run = [config](cmdline::Command& c, const std::vector<std::string>& args) {
    return Describe(*config, args[0], c.Out());
  };
  group->AddCommand(std::move(describe));

  auto call = std::make_unique<cmdline::Command>(
      "call METHOD", "Call one RPC method with a request in the protocol-buffers JSON mapping");
  call->args = cmdline::Args::Exactly(1);
  // The flag parser writes through raw pointers into this struct. The share captured by the run
  // callback keeps it alive for as long as that callback exists, and lets it see the parsed
  // values.
  auto flags = std::make_shared<CallFlags>();
  call->Flags().Text(
      &flags->json, "json",
      "request body in the protocol-buffers JSON mapping (other local users can see a flag's value: "
      "use --json-file for bodies that hold secrets)");
  call->Flags().Text(&flags->json_file, "json-file", "read the request body from this file");
  call->Flags().Bool(&flags->no_auth, "no-auth", "do not attach the cached controller token");
  call->run = [config, flags](cmdline::Command& c, const std::vector<std::string>& args) {
    return Call(*config, *flags, args[0], c.Out());
  };
  group->AddCommand(std::move(call));
  return group;
}

}  // namespace zerra::grpccall
