// SPDX-License-Identifier: MIT
// The commands the board understands, in one place: command words and parameter pieces.
// Every command goes out as "AT", the command word, the parameter and a carriage return.
#pragma once

#include "../TOLVAR.h"

constexpr wchar_t CommandFwVersion[] = L"+FWVER?";
constexpr wchar_t CommandFwUpgrade[] = L"+FWUPG";
constexpr wchar_t CommandSetDout[] = L"+SETDOPORT=";
constexpr wchar_t CommandSetDoutDefault[] = L"+UPDSETDOPORT=";
constexpr wchar_t CommandGetIoPort[] = L"+GETIOPORT";
constexpr wchar_t CommandGetCounter[] = L"+GETCNT";
constexpr wchar_t CommandResetCounter[] = L"+RSTCNT";
constexpr wchar_t CommandSetCounter[] = L"+SETCNT";
constexpr wchar_t CommandConfigureCounter[] = L"+CFGCNT";
constexpr wchar_t CommandCounterDebounce[] = L"+SETCNTDEB";

constexpr wchar_t CommandPrefix[] = L"AT";
constexpr wchar_t CommandEnd[] = L"\r";
constexpr wchar_t NoParameter[] = L"";

constexpr wchar_t ParameterDout[] = L"=DOP0";
constexpr wchar_t ParameterDin[] = L"=DIP0,DIP1";
constexpr const wchar_t* CounterSelectors[] = {L"=CNT0", L"=CNT1"};

// What SetCounter sends for each action code: the command word, and the text appended to the
// counter selector. Indexed by the action code.
struct CounterActionCommand {
  const wchar_t* commandWord;
  const wchar_t* suffix;
};
constexpr CounterActionCommand CounterActionCommands[] = {
    {CommandResetCounter, L""},              // CounterReset
    {CommandSetCounter, L":START"},          // CounterStart
    {CommandSetCounter, L":STOP"},           // CounterStop
    {CommandSetCounter, L":RESTART"},        // CounterRestart
    {CommandConfigureCounter, L":RISING"},   // CounterEdgeRising
    {CommandConfigureCounter, L":FALLING"},  // CounterEdgeFalling
    {CommandConfigureCounter, L":BOTH"},     // CounterEdgeBoth
    {CommandCounterDebounce, L":ENABLE"},    // CounterDebounceEnable
    {CommandCounterDebounce, L":DISABLE"},   // CounterDebounceDisable
};
constexpr unsigned CounterActionCount =
    sizeof CounterActionCommands / sizeof CounterActionCommands[0];
static_assert(CounterActionCount == CounterDebounceDisable + 1,
              "one entry for every SetCounter action code, in code order");

// The status line of an accepted command.
constexpr char StatusAccepted[] = "OK";
