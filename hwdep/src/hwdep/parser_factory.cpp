/*
 * Maps the version word of a blob to a newly made reader, which the caller owns.
 */
#include "hwdep/parser_factory.h"

#include "hwdep/parser_v1.h"
#include "hwdep/parser_v2.h"
#include "hwdep/parser_v3.h"
#include "hwdep/parser_v4.h"
#include "hwdep/parser_v5.h"

namespace quenlark::hwdep {

std::unique_ptr<Parser> makeParser(uint32_t version) {
  switch (version) {
    case 1:
      return std::make_unique<ParserV1>();
    case 2:
      return std::make_unique<ParserV2>();
    case 3:
      return std::make_unique<ParserV3>();
    case 4:
      return std::make_unique<ParserV4>();
    case 5:
      return std::make_unique<ParserV5>();
    default:
      // Platform::parse turns this null into false, and the constructors turn that into an
      // exception.
      return nullptr;
  }
}

}  // namespace quenlark::hwdep
