// A side-car that works: it keeps the context it is given as a plain pointer (as a
// plug-in may, since the client keeps the context alive longer than any side-car), opens
// a profiler range in every update, and counts its updates.
#include <string>

#include "SideCarSupport.h"

namespace
{

int g_updates = 0;
int g_instances = 0;
Korvix::NetworkConnection* g_connection = nullptr;

class GoodSideCar : public Korvix::SideCar
{
public:
    GoodSideCar() { ++g_instances; }

    ~GoodSideCar() override
    {
        // The context must still be there: the client releases side-cars first.
        const bool hasConnection = m_context != nullptr && m_context->GetVantroConnection();
        SideCarTest::Log(hasConnection ? "GoodSideCar destroyed, context alive" : "GoodSideCar destroyed");
        --g_instances;
    }

    void Initialize(const Korvix::ref_ptr<Korvix::SideCarContext>& context) override
    {
        m_context = context.get();
        g_connection = context->GetVantroConnection().get();
        SideCarTest::Log("GoodSideCar initialised");
    }

    void Update() override
    {
        ++g_updates;
        if (SideCarTest::ProfileFunction() != nullptr)
        {
            const Korvix::ref_ptr<Korvix::ProfileManager> profiler = SideCarTest::ProfileFunction()();
            if (profiler)
            {
                profiler->BeginRange("GoodSideCar Update");
                profiler->EndRange();
            }
        }
    }

private:
    Korvix::SideCarContext* m_context = nullptr;
};

} // namespace

GW_SIDECAR_LOG_AND_PROFILE_EXPORTS

GW_SIDECAR_EXPORT Korvix::SideCar* CreateSideCar()
{
    return new GoodSideCar();
}

// For the tests, found with dlsym.
GW_SIDECAR_EXPORT int GoodSideCarUpdateCount()
{
    return g_updates;
}

GW_SIDECAR_EXPORT int GoodSideCarInstanceCount()
{
    return g_instances;
}

GW_SIDECAR_EXPORT const void* GoodSideCarConnection()
{
    return g_connection;
}
