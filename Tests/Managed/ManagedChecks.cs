// The checks that the managed test programs print: one "ok:" or "FAILED:" line each, and
// the counts for the closing "N passed, N failed" line.
using System;
using Lumenfold.Sharing;

static class Checks
{
    public static int Passed;
    public static int Failed;

    public static void That(string what, bool ok, string detail = "")
    {
        if (ok)
        {
            Passed++;
            Console.WriteLine("ok: " + what);
        }
        else
        {
            Failed++;
            Console.WriteLine("FAILED: " + what + (detail.Length > 0 ? " (" + detail + ")" : ""));
        }
    }

    // A check that the rest depends on: false when it failed.
    public static bool Ensure(string what, bool ok)
    {
        That(what, ok);
        return ok;
    }

    // The call throws an exception of type T whose message contains `fragment`.
    public static void Throws<T>(string what, Action call, string fragment) where T : Exception
    {
        try
        {
            call();
            That(what, false, "nothing was thrown");
        }
        catch (T e)
        {
            That(what, e.Message.Contains(fragment), "message: " + e.Message);
        }
        catch (Exception e)
        {
            That(what, false, "threw " + e.GetType().Name + ": " + e.Message);
        }
    }

    // Before the program returns: every proxy that was only dropped is finalized and its
    // release made, so that no object of the library (a client's network thread among
    // them) is left running when the runtime unloads the library at exit.
    public static void ReleaseEverything()
    {
        for (int round = 0; round < 3; round++)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Binding.ReleaseFinalized();
        }
    }
}
