// Pairing. The sharing manager already hands out its pairing manager (null until pairing
// is part of the client), so the class and the release of that reference are here; the
// rest of the pairing surface is declared here once the pairing classes have landed:
// the pairing manager's operations, the pair makers with the managed pair maker's
// director, the pairing listener's director, the tag image, and the makers' upcasts.

%{
#include "Public/PairingManager.h"
%}

%gw_counted(Korvix::PairingManager, PairingManager)
%nodefaultctor Korvix::PairingManager;

namespace Korvix
{

class PairingManager
{
};

} // namespace Korvix
