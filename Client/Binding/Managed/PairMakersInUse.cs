// A pair maker written in C# is called by the library for as long as a pairing manager
// holds it: each frame while it waits to become ready, and when the attempt starts. The
// library keeps its own reference to the native object, so disposing of the proxy, or
// dropping it, leaves the object in use; the managed object behind it, whose callbacks the
// library calls, has to stay reachable too. Each pairing manager keeps the maker it took
// last reachable here until it takes another one.
namespace Lumenfold.Sharing
{

using System;
using System.Collections.Generic;

internal static class PairMakersInUse
{
    private static readonly Dictionary<IntPtr, PairMaker> s_held = new Dictionary<IntPtr, PairMaker>();

    // After BeginPairing on `manager` with `maker` answered `result`.
    internal static void Note(IntPtr manager, PairMaker maker, PairingResult result)
    {
        lock (s_held)
        {
            if (PairMaker.getCPtr(maker).Handle == IntPtr.Zero || result == PairingResult.AlreadyPairing)
            {
                // Refused before anything changed (no maker, a disposed one, or a pairing
                // that runs): the manager keeps what it held.
                return;
            }
            if (result == PairingResult.Success)
            {
                s_held[manager] = maker;
            }
            else
            {
                // Failed at once: the manager has let go of this maker and of any earlier one.
                s_held.Remove(manager);
            }
        }
    }
}

} // namespace Lumenfold.Sharing
