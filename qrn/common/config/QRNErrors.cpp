#include "qrn/common/config/QRNErrors.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "qrn/common/config/QRNErrorTable.h"

namespace {

struct EngineCode {
    int exitCode;
    int errorCode;
};

// Exit codes of the file-copy engine, ascending, with their catalogue codes.
// 9 and 11 are SIGKILL and SIGSEGV; 0xC0000142 is a process that failed to start.
const EngineCode kEngineCodes[] = {
    {-1073741502, 5274}, {0, 0},     {3, 5077},   {9, 5098},   {11, 5099},  {20, 5078},  {21, 5079},
    {22, 5080},          {23, 5081}, {24, 5082},  {25, 5083},  {26, 5084},  {27, 5085},  {28, 5086},
    {29, 5087},          {30, 5088}, {31, 5093},  {32, 5096},  {33, 5097},  {34, 5132},  {35, 5133},
    {36, 5134},          {37, 5135}, {38, 5136},  {39, 5137},  {40, 5138},  {41, 5139},  {42, 5300},
    {43, 5250},          {44, 5251}, {45, 5252},  {46, 5301},  {47, 5302},  {48, 5253},  {49, 5254},
    {50, 5255},          {51, 5256}, {52, 5257},  {53, 5258},  {54, 5259},  {55, 5260},  {56, 5261},
    {57, 5262},          {58, 5263}, {59, 5264},  {60, 5265},  {61, 5266},  {62, 5267},  {63, 5271},
    {64, 5273},          {65, 5275}, {67, 5280},  {68, 5281},  {69, 5290},  {70, 5291},  {71, 5292},
    {72, 5293},          {73, 5294}, {74, 5297},  {100, 5282},
};
constexpr int kEngineUnknownCode = 5076;

const char kFallbackPrefix[] = "No descriptive error message found for errorcode = ";

} // namespace

const char* getQRNErrorMsg(int errorcode)
{
    auto end = std::end(kQrnErrorTable);
    auto it = std::lower_bound(std::begin(kQrnErrorTable), end, errorcode,
                               [](const QrnErrorEntry& e, int code) { return e.code < code; });
    if (it != end && it->code == errorcode)
        return it->message;
    thread_local char fallback[sizeof(kFallbackPrefix) + 16];
    std::snprintf(fallback, sizeof fallback, "%s%d", kFallbackPrefix, errorcode);
    return fallback;
}

int convertZadozIradCode(int errorcode)
{
    auto end = std::end(kEngineCodes);
    auto it = std::lower_bound(std::begin(kEngineCodes), end, errorcode,
                               [](const EngineCode& e, int code) { return e.exitCode < code; });
    return (it != end && it->exitCode == errorcode) ? it->errorCode : kEngineUnknownCode;
}
