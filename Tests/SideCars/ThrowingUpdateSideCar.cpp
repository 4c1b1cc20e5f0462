// A side-car whose every Update throws: logged each frame, and updated again the next.
#include <stdexcept>

#include "SideCarSupport.h"

namespace
{

int g_updates = 0;

class ThrowingUpdateSideCar : public Korvix::SideCar
{
public:
    void Initialize(const Korvix::ref_ptr<Korvix::SideCarContext>& context) override {}

    void Update() override
    {
        ++g_updates;
        throw std::logic_error("broken frame");
    }
};

} // namespace

GW_SIDECAR_LOG_AND_PROFILE_EXPORTS

GW_SIDECAR_EXPORT Korvix::SideCar* CreateSideCar()
{
    return new ThrowingUpdateSideCar();
}

GW_SIDECAR_EXPORT int ThrowingUpdateSideCarUpdateCount()
{
    return g_updates;
}
