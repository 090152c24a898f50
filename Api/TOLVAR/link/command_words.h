// The commands the board understands, in one place: command words and parameter pieces.
// Every command goes out as "AT", the command word, the parameter and a carriage return.
#pragma once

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

// Parameter texts appended to the counter selector, by SetCounter action code.
constexpr const wchar_t* CounterActionSuffixes[] = {
    L"",          L":START",  L":STOP",   L":RESTART", L":RISING",
    L":FALLING",  L":BOTH",   L":ENABLE", L":DISABLE",
};
// Command word, by SetCounter action code.
constexpr const wchar_t* CounterActionCommands[] = {
    CommandResetCounter,     CommandSetCounter,       CommandSetCounter,
    CommandSetCounter,       CommandConfigureCounter, CommandConfigureCounter,
    CommandConfigureCounter, CommandCounterDebounce,  CommandCounterDebounce,
};

// The status line of an accepted command.
constexpr char StatusAccepted[] = "OK";
