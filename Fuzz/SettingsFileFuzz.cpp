// The settings file "KorvixConfig.txt": any bytes as the file's content. Reading must not
// crash, and what it leaves must be usable: ports in 1-65535, and, when every carriage
// return of the file belongs to a line end, none left at the end of an address or a name
// (a CRLF file must not leave its carriage returns behind).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Client/Core/Public/Settings.h"
#include "Fuzz/HandshakeRig.h"

using Korvix::FuzzRig::Check;

namespace
{

bool EndsWithLineEnd(const Korvix::ref_ptr<Korvix::XString>& text)
{
    return text && !text->GetString().empty() &&
           (text->GetString().back() == '\r' || text->GetString().back() == '\n');
}

// Whether every carriage return is followed, after any further ones, by a line feed or the
// end of the file.
bool CarriageReturnsOnlyEndLines(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] != '\r')
        {
            continue;
        }
        size_t next = i;
        while (next < size && data[next] == '\r')
        {
            ++next;
        }
        if (next < size && data[next] != '\n')
        {
            return false;
        }
        i = next;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/gw-settings-fuzz-" + std::to_string(getpid()) + ".txt";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    Korvix::ref_ptr<Korvix::Settings> settings(new Korvix::Settings());
    Check(settings->LoadSettings(path));
    Check(settings->GetServerPort() >= 1 && settings->GetServerPort() <= 65535);
    Check(settings->GetViewerPort() >= 1 && settings->GetViewerPort() <= 65535);
    if (CarriageReturnsOnlyEndLines(data, size))
    {
        Check(!EndsWithLineEnd(settings->GetServerAddress()));
        Check(!EndsWithLineEnd(settings->GetViewerAddress()));
        Check(!EndsWithLineEnd(settings->GetLocalUserName()));
    }
    std::remove(path.c_str());
    return 0;
}
