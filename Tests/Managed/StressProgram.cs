// Two processes share a session through the real server and change the tree every frame,
// while each drops directors of every kind without removing them, collects at random
// points (inside callbacks too), replaces and drops log writers while the network thread
// logs, and disposes managers, sessions, rooms and discovery clients inside their own
// callbacks. It ends with no crash; every listener that stayed registered heard every
// change meant for it; and every dropped director was released in the end (counted by the
// directors' finalizers).
//
//   mono StressProgram.exe a <session> <frames> [discovery]   creates the session
//   mono StressProgram.exe b <session> <frames>               joins it
//
// "discovery" also runs discovery clients that dispose themselves when they find the
// server (it needs a broadcast route to the server). Each process prints its figures and
// checks and ends with an "N passed, N failed" line; the exit status is 0 when nothing
// failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.CompilerServices;
using System.Threading;
using Lumenfold.Sharing;

// What the dropped directors did, counted where nothing keeps them.
static class Directors
{
    public static int Made;
    public static int Finalized;
    public static int Heard;
    public static int Collections;
    public static int CollectionsInCallbacks;
    public static Random Chance = new Random(1);
    public static int HostThread;

    public static void Collect()
    {
        Interlocked.Increment(ref Collections);
        GC.Collect();
        GC.WaitForPendingFinalizers();
    }

    // Called by every callback of a dropped director: sometimes collects right there (on
    // the host thread only: the log writer's lines come from every thread).
    public static void Hear()
    {
        Interlocked.Increment(ref Heard);
        if (Thread.CurrentThread.ManagedThreadId == HostThread && Chance.Next(500) == 0)
        {
            Interlocked.Increment(ref CollectionsInCallbacks);
            Collect();
        }
    }

    // Directors made and finalized, by type, for the figures of what was not released.
    private static readonly Dictionary<string, int> s_alive = new Dictionary<string, int>();

    public static void Born(object director)
    {
        Interlocked.Increment(ref Made);
        lock (s_alive)
        {
            int alive;
            s_alive.TryGetValue(director.GetType().Name, out alive);
            s_alive[director.GetType().Name] = alive + 1;
        }
    }

    public static void Gone(object director)
    {
        Interlocked.Increment(ref Finalized);
        lock (s_alive)
        {
            s_alive[director.GetType().Name]--;
        }
    }

    public static string StillAlive()
    {
        var alive = new List<string>();
        lock (s_alive)
        {
            foreach (KeyValuePair<string, int> type in s_alive)
            {
                if (type.Value != 0)
                {
                    alive.Add(type.Key + " " + type.Value);
                }
            }
        }
        return string.Join(", ", alive);
    }
}

class DroppedObjectListener : ObjectElementListener
{
    public DroppedObjectListener() { Directors.Born(this); }
    ~DroppedObjectListener() { Directors.Gone(this); }
    public override void OnIntElementChanged(long guid, int value) { Directors.Hear(); }
    public override void OnStringElementChanged(long guid, XString value) { Directors.Hear(); }
    public override void OnElementAdded(Element element) { Directors.Hear(); }
    public override void OnElementDeleted(Element element) { Directors.Hear(); }
}

class DroppedIntArrayListener : IntArrayListener
{
    public DroppedIntArrayListener() { Directors.Born(this); }
    ~DroppedIntArrayListener() { Directors.Gone(this); }
    public override void OnValueInserted(int index, int value) { Directors.Hear(); }
    public override void OnValueRemoved(int index, int value) { Directors.Hear(); }
}

class DroppedFloatArrayListener : FloatArrayListener
{
    public DroppedFloatArrayListener() { Directors.Born(this); }
    ~DroppedFloatArrayListener() { Directors.Gone(this); }
    public override void OnValueChanged(int index, float value) { Directors.Hear(); }
    public override void OnValueInserted(int index, float value) { Directors.Hear(); }
}

class DroppedStringArrayListener : StringArrayListener
{
    public DroppedStringArrayListener() { Directors.Born(this); }
    ~DroppedStringArrayListener() { Directors.Gone(this); }
    public override void OnValueInserted(int index, XString value) { Directors.Hear(); }
    public override void OnValueRemoved(int index, XString value) { Directors.Hear(); }
}

class DroppedSyncListener : SyncListener
{
    public DroppedSyncListener() { Directors.Born(this); }
    ~DroppedSyncListener() { Directors.Gone(this); }
    public override void OnSyncChangesBegin() { Directors.Hear(); }
}

// Disposes the session proxies it is given, and its own session manager proxy once.
class DroppedSessionManagerListener : SessionManagerListener
{
    public SessionManager Owner;
    public DroppedSessionManagerListener() { Directors.Born(this); }
    ~DroppedSessionManagerListener() { Directors.Gone(this); }
    private void Disposing(Session session)
    {
        Directors.Hear();
        session.Dispose();
        if (Owner != null)
        {
            Owner.Dispose();
            Owner = null;
        }
    }
    public override void OnUserJoinedSession(Session session, User user) { Disposing(session); }
    public override void OnUserLeftSession(Session session, User user) { Disposing(session); }
    public override void OnUserChanged(Session session, User user) { Disposing(session); }
    public override void OnSessionAdded(Session session) { Disposing(session); }
}

// Disposes its session proxy inside the session's own callback.
class DroppedSessionListener : SessionListener
{
    public Session Owner;
    public DroppedSessionListener() { Directors.Born(this); }
    ~DroppedSessionListener() { Directors.Gone(this); }
    private void Disposing()
    {
        Directors.Hear();
        if (Owner != null)
        {
            Owner.Dispose();
            Owner = null;
        }
    }
    public override void OnSessionDisconnected() { Disposing(); }
    public override void OnJoinSucceeded() { Disposing(); }
}

class DroppedPresenceListener : UserPresenceManagerListener
{
    public DroppedPresenceListener() { Directors.Born(this); }
    ~DroppedPresenceListener() { Directors.Gone(this); }
    public override void OnUserPresenceChanged(User user) { Directors.Hear(); }
}

// Disposes the room it is told of, and its room manager proxy, inside the manager's call.
class DroppedRoomListener : RoomManagerListener
{
    public RoomManager Owner;
    public static int RoomsDisposedInside;
    public DroppedRoomListener() { Directors.Born(this); }
    ~DroppedRoomListener() { Directors.Gone(this); }
    public override void OnRoomAdded(Room room)
    {
        Directors.Hear();
        room.Dispose();
        if (Owner != null)
        {
            Owner.Dispose();
            Owner = null;
            Interlocked.Increment(ref RoomsDisposedInside);
        }
    }
    public override void OnUserJoinedRoom(Room room, int userID) { Directors.Hear(); }
}

class DroppedConnectionListener : NetworkConnectionListener
{
    public DroppedConnectionListener() { Directors.Born(this); }
    ~DroppedConnectionListener() { Directors.Gone(this); }
    public override void OnMessageReceived(NetworkConnection connection, NetworkInMessage message) { Directors.Hear(); }
    public override void OnDisconnected(NetworkConnection connection) { Directors.Hear(); }
}

class DroppedLogWriter : LogWriter
{
    public DroppedLogWriter() { Directors.Born(this); }
    ~DroppedLogWriter() { Directors.Gone(this); }
    public static int LinesOffTheHostThread;
    public override void WriteLogEntry(LogSeverity severity, string text)
    {
        if (Thread.CurrentThread.ManagedThreadId != Directors.HostThread)
        {
            Interlocked.Increment(ref LinesOffTheHostThread);
        }
        Directors.Hear();
    }
}

// A maker that is ready when asked the fourth time and has no address to offer: the attempt then
// fails inside the client's update.
class DroppedPairMaker : PairMaker
{
    private int m_asked;
    public DroppedPairMaker() { Directors.Born(this); }
    ~DroppedPairMaker() { Directors.Gone(this); }
    public override int GetAddressCount() { Directors.Hear(); return 0; }
    public override bool IsReadyToConnect() { return ++m_asked > 3; }
}

// Disposes the side client it belongs to from inside that client's update.
class DroppedPairingListener : PairingListener
{
    public SideClient Side;
    public static int ClientsDisposedInside;
    public DroppedPairingListener() { Directors.Born(this); }
    ~DroppedPairingListener() { Directors.Gone(this); }
    public override void PairingConnectionFailed(PairingResult result)
    {
        Directors.Hear();
        if (Side != null)
        {
            Side.Manager.Dispose();
            Side.Manager = null;
            Side = null;
            Interlocked.Increment(ref ClientsDisposedInside);
        }
    }
}

// "Found a server, stop searching."
class DroppedDiscoveryListener : DiscoveryClientListener
{
    public DiscoveryClient Owner;
    public static int DisposedInside;
    public static bool Disposed;
    public DroppedDiscoveryListener() { Directors.Born(this); }
    ~DroppedDiscoveryListener() { Directors.Gone(this); }
    public override void OnRemoteSystemDiscovered(DiscoveredSystem system)
    {
        Directors.Hear();
        if (Owner != null)
        {
            Owner.Dispose();
            Owner = null;
            Disposed = true;
            Interlocked.Increment(ref DisposedInside);
        }
    }
}

// A secondary client that lives for a while: made after the previous one went, its
// logger receives the process's lines, so its dropped writer is the one the network thread
// writes to; its pairing attempt fails inside its update, where the listener disposes it.
class SideClient
{
    public SharingManager Manager;

    [MethodImpl(MethodImplOptions.NoInlining)]
    public static SideClient Start()
    {
        var side = new SideClient();
        using (var config = new ClientConfig(ClientRole.Secondary))
        {
            config.SetProfilerEnabled(false);
            config.SetLogWriter(new DroppedLogWriter());
            side.Manager = SharingManager.Create(config);
        }
        using (PairingManager pairing = side.Manager.GetPairingManager())
        {
            pairing.BeginPairing(new DroppedPairMaker(), new DroppedPairingListener { Side = side });
        }
        return side;
    }
}

// On the network thread: logs every tenth change that arrives, so that the network
// thread writes to whichever dropped writer is the process's at that moment.
class NetworkThreadLogger : NetworkConnectionListener
{
    private int m_heard;
    public override void OnMessageReceived(NetworkConnection connection, NetworkInMessage message)
    {
        if (++m_heard % 10 == 0)
        {
            Log.Info("a change arrived on the network thread");
        }
    }
}

// Hears every change of the other side's object and array, as they were made.
class KeptObjectListener : ObjectElementListener
{
    public readonly List<int> Frames = new List<int>();
    public int Texts;
    public long FrameGuid;
    public override void OnIntElementChanged(long guid, int value)
    {
        if (guid == FrameGuid)
        {
            Frames.Add(value);
        }
    }
    public override void OnStringElementChanged(long guid, XString value) { Texts++; }
}

class KeptIntArrayListener : IntArrayListener
{
    public readonly List<int> Inserted = new List<int>();
    public int Removed;
    public override void OnValueInserted(int index, int value) { Inserted.Add(value); }
    public override void OnValueRemoved(int index, int value) { Removed++; }
}

// One side's part of the tree.
class Part : IDisposable
{
    public ObjectElement Object;
    public IntElement Frame;
    public IntElement Done;
    public BoolElement Ready;
    public StringElement Text;
    public IntArrayElement Ints;
    public FloatArrayElement Floats;
    public StringArrayElement Strings;

    static XString S(string text) { return new XString(text); }

    public static Part Create(ObjectElement root, string name, User owner)
    {
        var part = new Part();
        part.Object = root.CreateObjectElement(S(name), S("StressPart"), owner);
        part.Frame = part.Object.CreateIntElement(S("Frame"), 0);
        part.Done = part.Object.CreateIntElement(S("Done"), 0);
        part.Text = part.Object.CreateStringElement(S("Text"), S(""));
        part.Ints = part.Object.CreateIntArrayElement(S("Ints"));
        part.Floats = part.Object.CreateFloatArrayElement(S("Floats"));
        part.Strings = part.Object.CreateStringArrayElement(S("Strings"));
        part.Ready = part.Object.CreateBoolElement(S("Ready"), false);
        return part;
    }

    // The other side's part, once all of it has arrived; null before.
    public static Part Find(ObjectElement root, string name)
    {
        using (Element found = root.GetElement(S(name)))
        {
            ObjectElement obj = ObjectElement.Cast(found);
            if (obj == null)
            {
                return null;
            }
            var part = new Part { Object = obj };
            using (Element e = obj.GetElement(S("Frame"))) { part.Frame = IntElement.Cast(e); }
            using (Element e = obj.GetElement(S("Done"))) { part.Done = IntElement.Cast(e); }
            using (Element e = obj.GetElement(S("Text"))) { part.Text = StringElement.Cast(e); }
            using (Element e = obj.GetElement(S("Ints"))) { part.Ints = IntArrayElement.Cast(e); }
            using (Element e = obj.GetElement(S("Floats"))) { part.Floats = FloatArrayElement.Cast(e); }
            using (Element e = obj.GetElement(S("Strings"))) { part.Strings = StringArrayElement.Cast(e); }
            using (Element e = obj.GetElement(S("Ready"))) { part.Ready = BoolElement.Cast(e); }
            return part.Ready != null && part.Frame != null && part.Done != null && part.Text != null
                   && part.Ints != null && part.Floats != null && part.Strings != null ? part : null;
        }
    }

    public void Dispose()
    {
        foreach (IDisposable proxy in new IDisposable[] { Object, Frame, Done, Ready, Text, Ints, Floats, Strings })
        {
            if (proxy != null)
            {
                proxy.Dispose();
            }
        }
    }

    // The tree change of one frame: the frame number, an array operation, now and then a
    // text and a short-lived child (whose listeners are let go when it is removed).
    public void Change(int frame)
    {
        Frame.SetValue(frame);
        if (frame % 2 == 0)
        {
            if (Ints.GetCount() >= 32)
            {
                Ints.RemoveValue(0);
            }
            Ints.InsertValue(Ints.GetCount(), frame);
        }
        else if (frame % 3 == 0)
        {
            if (Floats.GetCount() == 0)
            {
                Floats.InsertValue(0, frame);
            }
            Floats.SetValue(0, frame);
        }
        else if (frame % 5 == 0)
        {
            if (Strings.GetCount() >= 8)
            {
                Strings.RemoveValue(0);
            }
            Strings.InsertValue(Strings.GetCount(), "s" + frame);
            Text.SetValue("frame " + frame);
        }
    }
}

static class Program
{
    static XString S(string text) { return new XString(text); }

    static SharingManager Client;
    static SideClient Side;
    static DiscoveryClient Discovery;
    static readonly Stopwatch SinceDiscoveryPing = new Stopwatch();
    static int DiscoveryClients;

    static int Main(string[] args)
    {
        string role = args.Length > 0 ? args[0] : "a";
        string sessionName = args.Length > 1 ? args[1] : "StressSession";
        int frames = args.Length > 2 ? int.Parse(args[2]) : 2000;
        bool discovery = args.Length > 3 && args[3] == "discovery";
        Directors.HostThread = Thread.CurrentThread.ManagedThreadId;
        Directors.Chance = new Random(role == "a" ? 11 : 23);
        Binding.RegisterCallbacks();
        var clock = Stopwatch.StartNew();
        try
        {
            Run(role, sessionName, frames, discovery);
            if (s_ran)
            {
                ReleaseAndReport(role, frames, discovery);
            }
        }
        catch (Exception e)
        {
            Checks.That("no unexpected exception", false, e.ToString());
        }
        Checks.ReleaseEverything();
        Console.WriteLine(role + ": " + clock.Elapsed.TotalSeconds.ToString("F1") + " s");
        Console.WriteLine(role + ": " + Checks.Passed + " passed, " + Checks.Failed + " failed");
        return Checks.Failed == 0 ? 0 : 1;
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static SharingManager CreateMain()
    {
        using (var config = new ClientConfig(ClientRole.Primary))
        {
            config.SetServerAddress("127.0.0.1");
            config.SetServerPort(20602);
            config.SetProfilerEnabled(false);
            // Replaced before use, then dropped: the configuration lets go of the first.
            config.SetLogWriter(new DroppedLogWriter());
            config.SetLogWriter(new DroppedLogWriter());
            return SharingManager.Create(config);
        }
    }

    // One frame of every client in the process; a report thrown by Update fails the run.
    static void Frame()
    {
        Client.Update();
        if (Side != null)
        {
            if (Side.Manager == null)
            {
                Side = null;
            }
            else
            {
                Side.Manager.Update();
            }
        }
        if (Discovery != null)
        {
            if (SinceDiscoveryPing.ElapsedMilliseconds > 300)
            {
                Discovery.Ping();
                SinceDiscoveryPing.Restart();
            }
            Discovery.Update();
            if (DroppedDiscoveryListener.Disposed)
            {
                // It disposed its client inside that update.
                DroppedDiscoveryListener.Disposed = false;
                Discovery = null;
            }
        }
    }

    static bool Until(Func<bool> done, double seconds = 60)
    {
        var clock = Stopwatch.StartNew();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > seconds)
            {
                return false;
            }
            Frame();
            Thread.Sleep(2);
        }
        return true;
    }

    static void Run(string role, string sessionName, int frames, bool discovery)
    {
        // The first side client's logger is the process's: made before the main client.
        Side = SideClient.Start();
        Client = CreateMain();
        SessionManager sessions = Client.GetSessionManager();
        if (!Checks.Ensure("connects to the server", Until(() => sessions.IsServerConnected())))
        {
            return;
        }
        if (role == "a")
        {
            sessions.CreateSession(S(sessionName), SessionType.TRANSIENT);
        }
        else
        {
            Session target = null;
            Until(() => {
                for (int i = 0; i < sessions.GetSessionCount() && target == null; i++)
                {
                    Session candidate = sessions.GetSession(i);
                    if (candidate.GetName() == sessionName)
                    {
                        target = candidate;
                    }
                }
                return target != null;
            });
            if (!Checks.Ensure("finds the session", target != null) || !Checks.Ensure("joins it", target.Join()))
            {
                return;
            }
        }
        if (!Checks.Ensure("is in the session", Until(() => {
                using (Session current = sessions.GetCurrentSession())
                {
                    return current != null && current.IsJoined();
                }
            })))
        {
            return;
        }

        ObjectElement root = Client.GetRootSyncObject();
        User me = Client.GetLocalUser();
        string otherName = role == "a" ? "B" : "A";
        Part mine = Part.Create(root, role == "a" ? "A" : "B", me);
        Part other = null;
        if (!Checks.Ensure("the other side's part arrives", Until(() => (other = Part.Find(root, otherName)) != null)))
        {
            return;
        }
        var keptObject = new KeptObjectListener { FrameGuid = other.Frame.GetGUID() };
        var keptInts = new KeptIntArrayListener();
        other.Object.AddListener(keptObject);
        other.Ints.AddListener(keptInts);
        var networkLogger = new NetworkThreadLogger();
        NetworkConnection sessionConnection;
        using (Session current = sessions.GetCurrentSession())
        {
            sessionConnection = current.GetSessionNetworkConnection();
        }
        sessionConnection.AddListenerAsync(140, networkLogger);
        mine.Ready.SetValue(true);
        if (!Checks.Ensure("the other side listens", Until(() => other.Ready.GetValue())))
        {
            return;
        }

        var chaos = new Random(role == "a" ? 5 : 7);
        var clock = Stopwatch.StartNew();
        for (int frame = 1; frame <= frames; frame++)
        {
            mine.Change(frame);
            Chaos(chaos, frame, role, discovery, sessions, root, mine, other);
            Frame();
            Thread.Sleep(1);
        }
        double seconds = clock.Elapsed.TotalSeconds;
        mine.Done.SetValue(frames);
        bool heardAll = Until(() => other.Done.GetValue() == frames && keptObject.Frames.Count >= frames, 60);
        // The other side waits for this side's last changes too before it leaves.
        Until(() => false, 2);

        var expectedInts = new List<int>();
        for (int f = 2; f <= frames; f += 2)
        {
            expectedInts.Add(f);
        }
        bool framesInOrder = keptObject.Frames.Count == frames;
        for (int i = 0; framesInOrder && i < frames; i++)
        {
            framesInOrder = keptObject.Frames[i] == i + 1;
        }
        Checks.That("the other side changed the tree every frame for " + frames + " frames", heardAll);
        Checks.That("a listener that stayed registered heard every frame's change, in order", framesInOrder,
                    keptObject.Frames.Count + " heard");
        Checks.That("and an array listener every insertion and removal",
                    string.Join(",", keptInts.Inserted) == string.Join(",", expectedInts)
                    && keptInts.Removed == Math.Max(0, expectedInts.Count - 32),
                    keptInts.Inserted.Count + " inserted, " + keptInts.Removed + " removed");

        // Leaving tells the session listeners, which dispose the session proxies they
        // keep (a listener that keeps a proxy of what it is registered with keeps both
        // alive until then); the other side's leaving tells the session manager listeners.
        using (Session current = sessions.GetCurrentSession())
        {
            current.Leave();
        }
        Until(() => false, 1);
        sessionConnection.RemoveListenerAsync(140, networkLogger);
        sessionConnection.Dispose();
        networkLogger.Dispose();
        other.Object.RemoveListener(keptObject);
        other.Ints.RemoveListener(keptInts);
        keptObject.Dispose();
        keptInts.Dispose();
        sessions.Dispose();
        root.Dispose();
        me.Dispose();
        mine.Dispose();
        other.Dispose();

        // Everything goes: what the library held is let go, and each dropped director is
        // finalized once nothing refers to it.
        if (Discovery != null)
        {
            Discovery.Dispose();
            Discovery = null;
        }
        if (Side != null && Side.Manager != null)
        {
            Side.Manager.Dispose();
        }
        Side = null;
        Client.Dispose();
        Client = null;
        s_seconds = seconds;
        s_keptHeard = keptObject.Frames.Count + keptObject.Texts + keptInts.Inserted.Count + keptInts.Removed;
        s_ran = true;
    }

    static double s_seconds;
    static int s_keptHeard;
    static bool s_ran;

    // After the run has returned (so that no frame of it still refers to the proxies it
    // used): each dropped director is finalized once the library has let go of it.
    static void ReleaseAndReport(string role, int frames, bool discovery)
    {
        var release = Stopwatch.StartNew();
        while (Directors.Finalized < Directors.Made && release.Elapsed.TotalSeconds < 30)
        {
            Binding.ReleaseFinalized();
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Thread.Sleep(10);
        }

        Console.WriteLine(role + ": frames " + frames + " in " + s_seconds.ToString("F1") + " s; collections "
                          + Directors.Collections + " (" + Directors.CollectionsInCallbacks + " inside callbacks)"
                          + "; dropped directors made " + Directors.Made + ", released " + Directors.Finalized
                          + "; callbacks of dropped directors " + Directors.Heard + " (log lines off the host thread "
                          + DroppedLogWriter.LinesOffTheHostThread + "); heard by the kept listeners "
                          + s_keptHeard
                          + "; side clients disposed inside their callbacks " + DroppedPairingListener.ClientsDisposedInside
                          + ", room managers " + DroppedRoomListener.RoomsDisposedInside + ", discovery clients "
                          + DroppedDiscoveryListener.DisposedInside + " of " + DiscoveryClients);
        Checks.That("every dropped director was released in the end", Directors.Finalized == Directors.Made,
                    Directors.Finalized + " of " + Directors.Made + "; left: " + Directors.StillAlive());
        Checks.That("log writers were replaced and dropped while the network thread logged",
                    DroppedPairingListener.ClientsDisposedInside >= 3 && DroppedLogWriter.LinesOffTheHostThread > 0);
        Checks.That("room managers were disposed inside their callbacks", DroppedRoomListener.RoomsDisposedInside >= 3);
        if (discovery)
        {
            Checks.That("discovery clients were disposed inside their callbacks",
                        DroppedDiscoveryListener.DisposedInside >= 2);
        }
    }

    // What managed code does to the library besides sharing the tree.
    static void Chaos(Random chaos, int frame, string role, bool discovery, SessionManager sessions,
                      ObjectElement root, Part mine, Part other)
    {
        if (chaos.Next(50) == 0)
        {
            Directors.Collect();
        }
        if (chaos.Next(6) == 0)
        {
            DropAListener(chaos.Next(12), sessions, root, mine, other);
        }
        if (frame % 150 == 0)
        {
            // A room made through a manager proxy that its listener disposes inside the call.
            RoomManager rooms = Client.GetRoomManager();
            rooms.AddListener(new DroppedRoomListener { Owner = rooms });
            using (Room room = rooms.CreateRoom(S("Room" + frame), (role == "a" ? 100000 : 200000) + frame, false))
            {
            }
        }
        if (frame % 40 == 0)
        {
            // A short-lived child: the listeners registered on it are let go when it goes.
            using (ObjectElement child = mine.Object.CreateObjectElement(S("Child" + frame), S("Child"), null))
            {
                child.AddListener(new DroppedObjectListener());
                using (IntElement value = child.CreateIntElement(S("Value"), frame))
                {
                }
            }
        }
        if (frame % 40 == 20)
        {
            using (Element child = mine.Object.GetElement(S("Child" + (frame - 20))))
            {
                if (child != null)
                {
                    mine.Object.RemoveElement(child);
                }
            }
        }
        if (Side == null && frame % 100 == 50)
        {
            // The previous side client has gone: this one's logger, and its dropped writer,
            // take the process's lines.
            Side = SideClient.Start();
        }
        if (discovery && role == "a" && Discovery == null && frame % 250 == 0)
        {
            StartDiscovery();
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void StartDiscovery()
    {
        Discovery = DiscoveryClient.Create();
        Discovery.AddListener(new DroppedDiscoveryListener { Owner = Discovery });
        Discovery.Ping();
        SinceDiscoveryPing.Restart();
        DiscoveryClients++;
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void DropAListener(int kind, SessionManager sessions, ObjectElement root, Part mine, Part other)
    {
        switch (kind)
        {
            case 0: root.AddListener(new DroppedObjectListener()); break;
            case 1: other.Object.AddListener(new DroppedObjectListener()); break;
            case 2: other.Ints.AddListener(new DroppedIntArrayListener()); break;
            case 3: other.Floats.AddListener(new DroppedFloatArrayListener()); break;
            case 4: other.Strings.AddListener(new DroppedStringArrayListener()); break;
            case 5:
            {
                SessionManager owner = Client.GetSessionManager();
                owner.AddListener(new DroppedSessionManagerListener { Owner = owner });
                break;
            }
            case 6:
            {
                Session current = sessions.GetCurrentSession();
                if (current != null)
                {
                    current.AddListener(new DroppedSessionListener { Owner = current });
                }
                break;
            }
            case 7:
                using (UserPresenceManager presence = Client.GetUserPresenceManager())
                {
                    presence.AddListener(new DroppedPresenceListener());
                    presence.SetMuteState(!presence.GetMuteState());
                }
                break;
            case 8:
                using (NetworkConnection server = Client.GetServerConnection())
                {
                    server.AddListener(210, new DroppedConnectionListener());
                }
                break;
            case 9:
                using (Session current = sessions.GetCurrentSession())
                using (NetworkConnection connection = current == null ? null : current.GetSessionNetworkConnection())
                {
                    if (connection != null)
                    {
                        connection.AddListenerAsync(211, new DroppedConnectionListener());
                    }
                }
                break;
            case 10:
                mine.Strings.AddListener(new DroppedStringArrayListener());
                break;
            default:
                // Only the first sync listener registers; the others are refused and dropped.
                Client.RegisterSyncListener(new DroppedSyncListener());
                break;
        }
    }
}
