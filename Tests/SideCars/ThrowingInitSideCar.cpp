// A side-car whose Initialize throws: the client must log it, release it and go on.
#include <stdexcept>

#include "SideCarSupport.h"

namespace
{

class ThrowingInitSideCar : public Korvix::SideCar
{
public:
    ~ThrowingInitSideCar() override { SideCarTest::Log("ThrowingInitSideCar destroyed"); }

    void Initialize(const Korvix::ref_ptr<Korvix::SideCarContext>& context) override
    {
        throw std::runtime_error("cannot start");
    }

    void Update() override { SideCarTest::Log("ThrowingInitSideCar updated"); }
};

} // namespace

GW_SIDECAR_LOG_AND_PROFILE_EXPORTS

GW_SIDECAR_EXPORT Korvix::SideCar* CreateSideCar()
{
    return new ThrowingInitSideCar();
}
