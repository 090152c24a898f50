#include "result_text.h"

#include "TOLVAR.h"

std::string ResultName(int32_t result) {
  switch (result) {
    case ResultOk:
      return "ResultOk";
    case ResultBadReply:
      return "ResultBadReply";
    case ResultBusy:
      return "ResultBusy";
    case ResultInvalidHandle:
      return "ResultInvalidHandle";
    case ResultInvalidArgument:
      return "ResultInvalidArgument";
    case ResultCommError:
      return "ResultCommError";
    default:
      return "result " + std::to_string(result);
  }
}

std::string ResultMeaning(int32_t result) {
  switch (result) {
    case ResultOk:
      return "done";
    case ResultBadReply:
      return "the board answered with an error, or with a reply that holds no value";
    case ResultBusy:
      return "the library was busy with another caller and nothing was sent";
    case ResultInvalidHandle:
      return "the port handle is not valid";
    case ResultInvalidArgument:
      return "an argument was out of range";
    case ResultCommError:
      return "the board did not answer, or the port failed";
    default:
      return "an unknown result";
  }
}
