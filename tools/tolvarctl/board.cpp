// SPDX-License-Identifier: MIT
#include "board.h"

#include <cstdio>

#include "TOLVAR.h"
#include "service_link.h"
#include "tool_platform.h"

namespace {

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (std::size_t i = 0; i < TOLVAR_VERSION_CAPACITY && text[i] != L'\0'; ++i) {
    out.push_back(text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

class DirectBoard : public Board {
 public:
  explicit DirectBoard(TolvarHandle handle) : handle_(handle) {}
  ~DirectBoard() override { CloseRudo(handle_); }
  DirectBoard(const DirectBoard&) = delete;
  DirectBoard& operator=(const DirectBoard&) = delete;

  int32_t FwVersion(std::string& version, std::string& detail) override {
    wchar_t wideVersion[TOLVAR_VERSION_CAPACITY];
    wchar_t wideDetail[TOLVAR_VERSION_CAPACITY];
    const int32_t result = GetFwVersion(handle_, wideVersion, wideDetail);
    if (result == ResultOk) {
      version = Narrow(wideVersion);
      detail = Narrow(wideDetail);
    }
    return result;
  }
  int32_t Din(uint16_t& inputs) override { return GetDin(handle_, &inputs); }
  int32_t Dout(uint8_t& outputs) override { return GetDout(handle_, &outputs); }
  int32_t Count(int32_t counter, int32_t& value) override {
    return GetCounter(handle_, counter, &value);
  }
  int32_t SetDout(uint8_t value) override { return ::SetDout(handle_, value); }
  int32_t SetDoutDefault(uint8_t value) override { return ::SetDoutDefault(handle_, value); }
  // The port is this program's alone while it is open, so no other program's write can fall
  // between the reading and this write.
  int32_t SetDoutBit(int bit, bool on, uint8_t& outputs) override {
    const auto mask = static_cast<uint8_t>(1U << bit);
    const auto value = static_cast<uint8_t>(on ? outputs | mask : outputs & ~mask);
    const int32_t result = ::SetDout(handle_, value);
    if (result == ResultOk) outputs = value;
    return result;
  }
  int32_t SetCounter(int32_t counter, int32_t action) override {
    return ::SetCounter(handle_, counter, action);
  }
  int32_t UpdateFw() override { return ::UpdateFw(handle_); }
  bool NextDin(uint32_t interval, int32_t& result, uint16_t& inputs) override {
    if (!toolplatform::WaitUnlessInterrupted(interval)) return false;
    result = GetDin(handle_, &inputs);
    return true;
  }

 private:
  TolvarHandle handle_;
};

}  // namespace

OpenFailureText DescribeOpenFailure(int error) {
  switch (toolplatform::ClassifyOpenError(error)) {
    case toolplatform::OpenFailure::NotFound:
      return {"not-found", "no board was found"};
    case toolplatform::OpenFailure::InUse:
      return {"in-use", "the board's port is in use by another program, or not permitted"};
    case toolplatform::OpenFailure::Other:
      break;
  }
  return {"open-failed",
          "the board's port could not be opened (" + toolplatform::OpenErrorText(error) + ")"};
}

BoardOpen OpenDirect(int32_t unit) {
  BoardOpen open;
  toolplatform::ClearOpenError();
  TolvarHandle handle = OpenRudo(unit);
  if (handle == TOLVAR_INVALID_HANDLE) {
    open.error = toolplatform::LastOpenError();
    open.failure = DescribeOpenFailure(open.error);
  } else {
    open.board = std::make_unique<DirectBoard>(handle);
  }
  return open;
}

BoardOpen OpenBoard(const Invocation& call, int32_t unit) {
  if (call.service != nullptr) {
    if (ServiceServes(*call.service, unit)) return OpenThroughService(*call.service, unit);
    if (call.route == Route::Service) {
      throw ServiceFailure{ExitNoBoard, 0, "not-served",
                           "unit " + std::to_string(unit) + ": the service at " +
                               ServicePath(*call.service) + " does not serve it"};
    }
    if (call.verbose) {
      std::fprintf(stderr, "tolvarctl: unit %d is not served by the service; directly\n",
                   static_cast<int>(unit));
    }
  }
  return OpenDirect(unit);
}
