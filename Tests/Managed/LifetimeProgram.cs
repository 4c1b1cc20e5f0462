// What managed code may drop, dispose and collect while the library still holds or calls
// it, one case per fault that crashed or silenced a managed application before, and texts
// as C# sees them.
//
//   mono LifetimeProgram.exe regressions   against the session server on 127.0.0.1:20602:
//                                          a dropped listener called after a collection, a
//                                          dropped log writer on the network thread, a writer
//                                          that throws there 100,000 times; texts
//   mono LifetimeProgram.exe discovery <server program>
//                                          finds the server it starts and loses it when it
//                                          stops; a discovery client disposed inside its own
//                                          callback (needs a broadcast route to the server)
//
// Each prints its checks and ends with an "N passed, N failed" line; the exit status is 0
// when nothing failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.CompilerServices;
using System.Threading;
using Lumenfold.Sharing;

static class Frames
{
    // Updates the client until `done` holds or the deadline passes; a report that Update
    // throws goes to `reports` (null: it fails the run).
    public static bool Until(SharingManager client, Func<bool> done, double seconds = 30,
                             List<Exception> reports = null)
    {
        var clock = Stopwatch.StartNew();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > seconds)
            {
                return false;
            }
            try
            {
                client.Update();
            }
            catch (Exception e)
            {
                if (reports == null)
                {
                    throw;
                }
                reports.Add(e);
            }
            Thread.Sleep(2);
        }
        return true;
    }

    // A full collection with every finalizer run: whatever only the library still refers to
    // is gone now, unless the binding holds it.
    public static void Collect()
    {
        GC.Collect();
        GC.WaitForPendingFinalizers();
        GC.Collect();
    }
}

// Hears the server connection, counting in a static field: the listener itself is dropped.
class DroppedServerListener : SessionManagerListener
{
    public static int Heard;
    public override void OnServerConnected() { Heard++; }
}

// Registered after the dropped listener, so it is told first: it collects right there,
// between the frame's release of finalized proxies and the dropped listener's call.
class CollectingServerListener : SessionManagerListener
{
    public int Collections;
    public override void OnServerConnected()
    {
        Collections++;
        Frames.Collect();
    }
}

// Counts the lines it is given, and on which threads, in static fields: it is dropped.
class DroppedLogWriter : LogWriter
{
    public static int LinesOffTheHostThread;
    public static int HostThread;
    public static int ThrowFromThread = -1;

    public override void WriteLogEntry(LogSeverity severity, string text)
    {
        if (Thread.CurrentThread.ManagedThreadId != HostThread)
        {
            Interlocked.Increment(ref LinesOffTheHostThread);
        }
        if (Thread.CurrentThread.ManagedThreadId == ThrowFromThread || ThrowFromThread == 0
            && Thread.CurrentThread.ManagedThreadId != HostThread)
        {
            throw new InvalidOperationException("only the host thread may log here");
        }
    }
}

// On the network thread: every message it hears is logged, through a writer that throws
// there.
class LoggingAsyncListener : NetworkConnectionListener
{
    public int Heard;
    public override void OnMessageReceived(NetworkConnection connection, NetworkInMessage message)
    {
        Interlocked.Increment(ref Heard);
        Log.Info("heard a message on the network thread");
    }
}

class PairingOutcome : PairingListener
{
    public string Heard = "";
    public override void PairingConnectionSucceeded() { Heard = "succeeded"; }
    public override void PairingConnectionFailed(PairingResult result) { Heard = result.ToString(); }
}

class DiscoveryEvents : DiscoveryClientListener
{
    public readonly List<string> Heard = new List<string>();
    public override void OnRemoteSystemDiscovered(DiscoveredSystem system) { Heard.Add("found " + system.GetRole()); }
    public override void OnRemoteSystemLost(DiscoveredSystem system) { Heard.Add("lost " + system.GetRole()); }
}

// "Found a server, stop searching": disposes its discovery client inside the callback.
class StopAtTheFirstServer : DiscoveryClientListener
{
    public DiscoveryClient Client;
    public int Found;
    public override void OnRemoteSystemDiscovered(DiscoveredSystem system)
    {
        Found++;
        Client.Dispose();
        Client = null;
    }
}

static class Program
{

    static int Main(string[] args)
    {
        string role = args.Length > 0 ? args[0] : "regressions";
        Binding.RegisterCallbacks();
        try
        {
            if (role == "discovery")
            {
                RunDiscovery(args.Length > 1 ? args[1] : "");
            }
            else
            {
                CheckTexts();
                CheckADroppedListenerIsCalledAfterACollection();
                CheckADroppedLogWriterOnTheNetworkThread();
                CheckAWriterThatThrowsOnTheNetworkThread();
            }
        }
        catch (Exception e)
        {
            Checks.That("no unexpected exception", false, e.ToString());
        }
        Checks.ReleaseEverything();
        Console.WriteLine(role + ": " + Checks.Passed + " passed, " + Checks.Failed + " failed");
        return Checks.Failed == 0 ? 0 : 1;
    }

    static SharingManager NewClient(ClientRole role, LogWriter writer)
    {
        using (var config = new ClientConfig(role))
        {
            if (role == ClientRole.Primary)
            {
                config.SetServerAddress("127.0.0.1");
                config.SetServerPort(20602);
            }
            config.SetProfilerEnabled(false);
            config.SetLogWriter(writer);
            return SharingManager.Create(config);
        }
    }

    // ---- Texts ---------------------------------------------------------------------

    static void CheckTexts()
    {
        using (var text = new XString("héllo ✓"))
        {
            Checks.That("an XString prints its text", text.ToString() == "héllo ✓" && ("" + text) == "héllo ✓",
                        "" + text);
            Checks.That("and formats as it", string.Format("<{0}>", text) == "<héllo ✓>");
        }
        XString a = "same";
        XString b = new XString("same");
        XString c = "other";
        Checks.That("a string converts where an XString is expected", a != null && a.GetString() == "same");
        Checks.That("texts compare by content", a.Equals(b) && a == b && !a.Equals(c) && a != c && !a.Equals("same"));
        Checks.That("equal texts hash alike", a.GetHashCode() == b.GetHashCode());
        var seen = new HashSet<XString> { a, c };
        Checks.That("so a set finds a text by content", seen.Contains(b) && seen.Count == 2);
        XString none = (string)null;
        Checks.That("a null string converts to a null XString", none == null);
        using (var config = new ClientConfig(ClientRole.Primary))
        using (var element = new DiscoveredSystem("host", "10.0.0.1", SystemRole.Server))
        {
            Checks.That("a text result compares with a converted string",
                        new XString(element.GetName()) == "host");
        }
        using (var connector = new DirectPairConnector("127.0.0.1", 20650))
        {
            Checks.That("and passes straight to a constructor that takes one",
                        connector.GetAddressCount() == 1 && connector.GetAddress(0) == "127.0.0.1"
                        && connector.GetAddress(0).ToString() == "127.0.0.1");
        }
        var disposed = new XString("gone");
        disposed.Dispose();
        Checks.That("a disposed text prints as empty", disposed.ToString() == "");
    }

    // ---- A dropped listener called after a collection ------------------------------

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void RegisterAndDrop(SessionManager sessions)
    {
        sessions.AddListener(new DroppedServerListener());
    }

    static void CheckADroppedListenerIsCalledAfterACollection()
    {
        DroppedLogWriter.HostThread = Thread.CurrentThread.ManagedThreadId;
        using (SharingManager client = NewClient(ClientRole.Primary, null))
        using (SessionManager sessions = client.GetSessionManager())
        {
            RegisterAndDrop(sessions);
            var collector = new CollectingServerListener();
            sessions.AddListener(collector);
            Frames.Collect();
            bool connected = Frames.Until(client, () => sessions.IsServerConnected());
            Checks.That("a listener dropped while registered survives collections, one inside the frame that calls it",
                        connected && collector.Collections == 1 && DroppedServerListener.Heard == 1,
                        "connected " + connected + ", collections " + collector.Collections + ", heard "
                        + DroppedServerListener.Heard);
            sessions.RemoveListener(collector);
        }
    }

    // ---- A dropped log writer on the network thread ---------------------------------

    [MethodImpl(MethodImplOptions.NoInlining)]
    static SharingManager ClientWithADroppedWriter(ClientRole role)
    {
        return NewClient(role, new DroppedLogWriter());
    }

    // A primary listening for pairing and a secondary in the same process, paired: the
    // secondary's messages reach the primary's network thread.
    static bool Pair(SharingManager primary, SharingManager secondary, ushort port)
    {
        var listening = new PairingOutcome();
        var connecting = new PairingOutcome();
        using (PairingManager pairing = primary.GetPairingManager())
        using (var receiver = new DirectPairReceiver(port))
        {
            pairing.BeginPairing(receiver, listening);
        }
        using (PairingManager pairing = secondary.GetPairingManager())
        using (var connector = new DirectPairConnector("127.0.0.1", port))
        {
            pairing.BeginPairing(connector, connecting);
        }
        var clock = Stopwatch.StartNew();
        while (clock.Elapsed.TotalSeconds < 30 && (listening.Heard == "" || connecting.Heard == ""))
        {
            primary.Update();
            secondary.Update();
            Thread.Sleep(2);
        }
        if (listening.Heard != "succeeded" || connecting.Heard != "succeeded")
        {
            Console.WriteLine("pairing: the receiver heard '" + listening.Heard + "', the connector '" + connecting.Heard
                              + "'");
            return false;
        }
        return true;
    }

    // Sends `count` more messages of type 200 from the secondary's paired connection, a
    // frame's worth at a time, updating both until the primary's listener heard them all.
    static bool Send(SharingManager primary, SharingManager secondary, LoggingAsyncListener heard, int count,
                     List<Exception> reports)
    {
        using (NetworkConnection connection = secondary.GetPairedConnection())
        {
            var clock = Stopwatch.StartNew();
            int sent = 0;
            int start = heard.Heard;
            int expected = start + count;
            while (heard.Heard < expected && clock.Elapsed.TotalSeconds < 90)
            {
                // At most 1,000 on their way: the library closes a connection whose
                // receiver falls too far behind, and the primary takes 200 a frame.
                for (int i = 0; i < 2000 && sent < count && sent - (heard.Heard - start) < 1000; i++, sent++)
                {
                    using (NetworkOutMessage message = connection.CreateMessage(200))
                    {
                        message.Write(sent);
                        connection.Send(message);
                    }
                }
                // Reports of the library's threads are thrown by whichever client updates next.
                foreach (SharingManager client in new[] { primary, secondary })
                {
                    try
                    {
                        client.Update();
                    }
                    catch (Exception e)
                    {
                        // Kept up to a few: the checks read the first ones, and thousands
                        // kept here would be this program's memory growth, not the library's.
                        if (reports.Count < 64)
                        {
                            reports.Add(e);
                        }
                    }
                }
                Thread.Sleep(1);
            }
            return heard.Heard == expected;
        }
    }

    // A primary whose dropped writer is the process logger's (the first client made after
    // the one before has gone), paired with a secondary in this process; both are disposed
    // after `body`, whatever it throws. Each pairing has a port of its own: the one before
    // may still be closing.
    static void WithPairedClients(ushort port, Action<SharingManager, SharingManager, LoggingAsyncListener> body)
    {
        SharingManager primary = ClientWithADroppedWriter(ClientRole.Primary);
        SharingManager secondary = NewClient(ClientRole.Secondary, null);
        try
        {
            Frames.Collect();
            if (!Checks.Ensure("a primary pairs with a secondary in the same process", Pair(primary, secondary, port)))
            {
                return;
            }
            var listener = new LoggingAsyncListener();
            using (NetworkConnection paired = primary.GetPairedConnection())
            {
                paired.AddListenerAsync(200, listener);
            }
            body(primary, secondary, listener);
        }
        finally
        {
            secondary.Dispose();
            primary.Dispose();
        }
    }

    static void CheckADroppedLogWriterOnTheNetworkThread()
    {
        DroppedLogWriter.LinesOffTheHostThread = 0;
        WithPairedClients(20651, (primary, secondary, listener) => {
            Frames.Collect();
            var reports = new List<Exception>();
            bool heard = Send(primary, secondary, listener, 200, reports);
            Frames.Collect();
            Checks.That("a log writer dropped after Create writes lines from the network thread after collections",
                        heard && DroppedLogWriter.LinesOffTheHostThread >= 200 && reports.Count == 0,
                        "heard " + listener.Heard + ", lines off the host thread "
                        + DroppedLogWriter.LinesOffTheHostThread + ", reports " + reports.Count);
        });
    }

    // ---- A writer that throws on the network thread 100,000 times -------------------

    static void CheckAWriterThatThrowsOnTheNetworkThread()
    {
        const int Messages = 100000;
        WithPairedClients(20652, (primary, secondary, listener) => {
            DroppedLogWriter.ThrowFromThread = 0;
            var reports = new List<Exception>();
            // What the first messages leave behind is the baseline.
            Send(primary, secondary, listener, 1000, reports);
            Frames.Collect();
            long before = GC.GetTotalMemory(true);
            bool heard = Send(primary, secondary, listener, Messages, reports);
            Frames.Collect();
            long growth = GC.GetTotalMemory(true) - before;
            Checks.That("the network thread's writer threw " + Messages + " more times", heard,
                        "heard " + listener.Heard);
            Checks.That("and the reports waiting for Update stay bounded: memory stays flat",
                        growth < 4 * 1024 * 1024, "grew by " + growth + " bytes");
            // Each Update throws one report; sixteen wait at most, and the first after them
            // tells how many were dropped.
            Frames.Until(primary, () => false, 0.5, reports);
            Checks.That("the report after the sixteen that waited tells how many were dropped",
                        reports.Exists(e => e.Message.Contains("later reports of callbacks on the library's threads"
                                                               + " were dropped")
                                       && e.InnerException is InvalidOperationException));
            reports.Clear();
            Frames.Until(primary, () => false, 0.5, reports);
            Checks.That("once the waiting reports are out, Update throws no more", reports.Count == 0,
                        reports.Count + " more");
        });
        DroppedLogWriter.ThrowFromThread = -1;
    }

    // ---- Discovery ------------------------------------------------------------------

    static bool UpdateUntil(DiscoveryClient client, Func<bool> done, double seconds = 20)
    {
        var clock = Stopwatch.StartNew();
        var lastPing = Stopwatch.StartNew();
        client.Ping();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > seconds)
            {
                return false;
            }
            if (lastPing.Elapsed.TotalSeconds > 1)
            {
                client.Ping();
                lastPing.Restart();
            }
            client.Update();
            Thread.Sleep(5);
        }
        return true;
    }

    static Process StartServer(string program)
    {
        var start = new ProcessStartInfo(program);
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        start.RedirectStandardInput = true;
        Process server = Process.Start(start);
        server.OutputDataReceived += (sender, line) => { };
        server.BeginOutputReadLine();
        return server;
    }

    static void RunDiscovery(string serverProgram)
    {
        Process server = StartServer(serverProgram);
        var events = new DiscoveryEvents();
        using (DiscoveryClient discovery = DiscoveryClient.Create())
        {
            discovery.AddListener(events);
            Checks.That("discovery finds the session server",
                        UpdateUntil(discovery, () => events.Heard.Contains("found Server")),
                        string.Join(", ", events.Heard));
            Checks.That("and lists it", discovery.GetDiscoveredCount() == 1
                        && discovery.GetDiscoveredSystem(0).GetRole() == SystemRole.Server
                        && discovery.GetDiscoveredSystem(0).GetAddress().Length > 0);
            server.Kill();
            server.WaitForExit();
            Checks.That("and loses it once it has stopped",
                        UpdateUntil(discovery, () => events.Heard.Contains("lost Server")),
                        string.Join(", ", events.Heard));
            Checks.That("then lists nothing", discovery.GetDiscoveredCount() == 0);
            discovery.RemoveListener(events);
        }

        server = StartServer(serverProgram);
        var stop = new StopAtTheFirstServer();
        stop.Client = DiscoveryClient.Create();
        stop.Client.AddListener(stop);
        stop.Client.Ping();
        var clock = Stopwatch.StartNew();
        var lastPing = Stopwatch.StartNew();
        while (stop.Client != null && clock.Elapsed.TotalSeconds < 20)
        {
            if (lastPing.Elapsed.TotalSeconds > 1)
            {
                stop.Client.Ping();
                lastPing.Restart();
            }
            stop.Client.Update();
            Thread.Sleep(5);
        }
        Checks.That("a discovery client disposed inside its own callback ends its update unharmed", stop.Found == 1);
        Frames.Collect();
        Binding.ReleaseFinalized();
        server.Kill();
        server.WaitForExit();
    }
}
