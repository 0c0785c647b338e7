// The topology file: a document that reads and validates is written out and
// read again into the same records.
#include "controller/structs/topo.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(topo_file) {
  using namespace zerra::structs;
  auto topo = ParseTopo(data);
  if (!topo) return;
  if (zerra::Err e = ValidTopo(*topo)) return;
  std::string text = MarshalTopo(**topo);
  auto again = ParseTopo(text);
  ZERRA_FUZZ_CHECK(again.has_value() && again->has_value());
  ZERRA_FUZZ_CHECK(**again == **topo);
}
