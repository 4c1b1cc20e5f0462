// A C# application that drives the client library through its managed binding, as a
// game engine's scripting runtime would: it registers the callbacks, builds a client from
// a configuration and advances it every frame, shares a tree with another process through
// a real session server, uses rooms and anchors, pairs a secondary device with itself,
// and disposes of everything in order.
//
//   mono BindingProgram.exe main <session>        creates the session, checks everything,
//                                                 and receives the secondary's pairing
//   mono BindingProgram.exe peer <session>        joins it and makes the changes main awaits
//   mono BindingProgram.exe secondary <session>   a secondary client that pairs with main
//
// main and peer talk to the session server on 127.0.0.1:20602; the secondary connects to
// main on the pairing port, 20603. Each prints its checks and ends with an "N passed, N
// failed" line; the exit status is 0 when nothing failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using Lumenfold.Sharing;

// One client and its frame loop.
class Client : IDisposable
{
    public SharingManager Manager;
    public readonly List<Exception> UpdateReports = new List<Exception>();

    // The server's key file when the run has one: the secondary names it in its settings
    // file, the others give its text to their configuration.
    public static string KeyFile = "";

    public Client(LogWriter writer, ClientRole role = ClientRole.Primary)
    {
        using (var config = new ClientConfig(role))
        {
            config.SetServerAddress("127.0.0.1");
            config.SetServerPort(20602);
            config.SetProfilerEnabled(false);
            config.SetLogWriter(writer);
            if (KeyFile != "")
            {
                Checks.That("text that is not a key is refused", !config.SetAccessKey("not a key"));
                if (role == ClientRole.Secondary)
                {
                    System.IO.File.WriteAllText("KorvixConfig.txt", "AccessKeyFile " + KeyFile + "\n");
                }
                else
                {
                    Checks.That("the key file's text is a key",
                                config.SetAccessKey(System.IO.File.ReadAllText(KeyFile)));
                }
            }
            Manager = SharingManager.Create(config);
        }
        if (KeyFile != "")
        {
            using (var settings = Manager.GetSettings())
            using (var named = settings.GetAccessKeyFile())
            {
                Checks.That("the settings name the key file only where the file does",
                            named.GetString() == (role == ClientRole.Secondary ? KeyFile : ""));
            }
        }
    }

    public void Frame()
    {
        try
        {
            Manager.Update();
        }
        catch (Exception e)
        {
            UpdateReports.Add(e);
        }
    }

    // Advances frames until `done` holds or the deadline passes.
    public bool WaitFor(string what, Func<bool> done, double seconds = 60)
    {
        var clock = Stopwatch.StartNew();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > seconds)
            {
                Checks.That(what, false, "not within " + seconds + " s");
                return false;
            }
            Frame();
            Thread.Sleep(5);
        }
        Checks.That(what, true);
        return true;
    }

    public void Dispose()
    {
        Manager.Dispose();
    }
}

class RecordingLogWriter : LogWriter
{
    private readonly List<string> m_lines = new List<string>();
    public volatile bool ThrowNext;

    public override void WriteLogEntry(LogSeverity severity, string text)
    {
        lock (m_lines)
        {
            m_lines.Add(text);
        }
        if (ThrowNext)
        {
            ThrowNext = false;
            throw new InvalidOperationException("thrown by the log writer");
        }
    }

    public int Count(string fragment)
    {
        lock (m_lines)
        {
            return m_lines.FindAll(line => line.Contains(fragment)).Count;
        }
    }
}

class ChangeRecorder : ObjectElementListener
{
    public readonly List<string> Events = new List<string>();
    public bool ThrowNext;

    private void Note(string change)
    {
        Events.Add(change);
        if (ThrowNext)
        {
            ThrowNext = false;
            throw new InvalidOperationException("thrown by a change listener");
        }
    }

    public override void OnIntElementChanged(long guid, int newValue) { Note("int " + guid + " " + newValue); }
    public override void OnStringElementChanged(long guid, XString newValue) { Note("string " + guid + " " + newValue.GetString()); }
    public override void OnElementAdded(Element element) { Note("added " + element.GetName().GetString()); }
    public override void OnElementDeleted(Element element) { Note("deleted " + element.GetName().GetString()); }

    public bool Saw(string change) { return Events.Contains(change); }
}

class SyncCounter : SyncListener
{
    public int Begins;
    public int Ends;
    public override void OnSyncChangesBegin() { Begins++; }
    public override void OnSyncChangesEnd() { Ends++; }
}

class SessionEvents : SessionManagerListener
{
    public int Created;
    public int ServerConnected;
    public readonly List<string> Sessions = new List<string>();
    public override void OnCreateSucceeded(Session session) { Created++; }
    public override void OnSessionAdded(Session session) { Sessions.Add(session.GetName().GetString()); }
    public override void OnServerConnected() { ServerConnected++; }
}

class RoomEvents : RoomManagerListener
{
    public readonly List<string> Added = new List<string>();
    public int Uploads;
    public bool UploadSucceeded;
    public string Reason = "";
    public AnchorDownloadRequest Download;
    public bool DownloadSucceeded;

    public override void OnRoomAdded(Room room) { Added.Add(room.GetName().GetString()); }
    public override void OnAnchorUploadComplete(bool successful, XString failureReason)
    {
        Uploads++;
        UploadSucceeded = successful;
        Reason = failureReason == null ? "" : failureReason.GetString();
    }
    public override void OnAnchorsDownloaded(bool successful, AnchorDownloadRequest request, XString failureReason)
    {
        DownloadSucceeded = successful;
        Download = request;
        Reason = failureReason == null ? "" : failureReason.GetString();
    }
}

static class Program
{
    static XString S(string text) { return new XString(text); }

    static int Main(string[] args)
    {
        string role = args.Length > 0 ? args[0] : "main";
        string session = args.Length > 1 ? args[1] : "ManagedSession";
        Client.KeyFile = args.Length > 2 ? args[2] : "";
        Binding.RegisterCallbacks();
        try
        {
            if (role == "peer")
            {
                RunPeer(session);
            }
            else if (role == "secondary")
            {
                RunSecondary();
            }
            else
            {
                CheckMarshalling();
                RunMain(session);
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

    // The marshalling rules, seen from managed code.
    static void CheckMarshalling()
    {
        using (var primary = new ClientConfig((ClientRole)256))
        using (var secondary = new ClientConfig((ClientRole)257))
        {
            Checks.That("a role is cut to 8 bits: 256 is primary", primary.GetRole() == ClientRole.Primary);
            Checks.That("257 is secondary", secondary.GetRole() == ClientRole.Secondary);
            Checks.That("a secondary keeps its server address", !secondary.SetServerAddress("10.1.2.3")
                        && secondary.GetServerAddress() == "localhost");
            Checks.Throws<ArgumentNullException>("a null address is reported after the call",
                                                 () => primary.SetServerAddress(null), "null string");
            Checks.That("and changes nothing", primary.GetServerAddress() == "localhost");
        }
        using (var text = S("héllo ✓"))
        {
            Checks.That("text crosses as UTF-8 both ways", text.GetString() == "héllo ✓");
            Checks.That("its length is in bytes", text.GetLength() == System.Text.Encoding.UTF8.GetByteCount("héllo ✓"));
        }
        Checks.Throws<ArgumentNullException>("a null text for a new string is reported", () => new XString(null),
                                             "null string");
        using (var system = new DiscoveredSystem("host", "10.0.0.9", (SystemRole)258))
        {
            Checks.That("a discovered system keeps its texts", system.GetName() == "host"
                        && system.GetAddress() == "10.0.0.9");
            Checks.That("and its role cut to 8 bits", system.GetRole() == SystemRole.PrimaryClient);
        }
        Checks.That("the invalid GUID constant", GatherwellClient.kInvalidXGuid == -1);
        Checks.That("the invalid socket ID constant", GatherwellClient.kInvalidSocketID == ulong.MaxValue);
        var released = S("gone");
        released.Dispose();
        Checks.Throws<NullReferenceException>("a disposed proxy cannot reach native code",
                                              () => released.GetLength(), "released");
    }

    static void RunMain(string sessionName)
    {
        var writer = new RecordingLogWriter();
        var client = new Client(writer);
        SharingManager manager = client.Manager;
        client.WaitFor("the C# log writer receives the library's lines",
                       () => writer.Count("Connecting to Server at 127.0.0.1:20602") == 1);
        Log.Info("a line from managed code");
        Checks.That("and the application's own", writer.Count("a line from managed code") == 1);
        writer.ThrowNext = true;
        Checks.Throws<InvalidOperationException>("a writer's exception is raised when the export returns",
                                                 () => Log.Info("provokes the writer"), "thrown by the log writer");
        Log.Info("after the writer threw");
        Checks.That("and the writer goes on", writer.Count("after the writer threw") == 1);

        CheckManagedPairMakers(client);
        CheckVisualMakers();
        manager.SetUserName(S(MainUserName));
        PairingManager pairing = manager.GetPairingManager();
        var pairingEvents = new PairingEvents();
        ListenForTheSecondary(pairing, pairingEvents);

        SessionManager sessions = manager.GetSessionManager();
        var sessionEvents = new SessionEvents();
        sessions.AddListener(sessionEvents);
        client.WaitFor("connects to the server", () => sessions.IsServerConnected());
        Checks.That("creates a persistent session", sessions.CreateSession(S(sessionName), SessionType.PERSISTENT));
        client.WaitFor("and joins it", () => {
            using (Session current = sessions.GetCurrentSession())
            {
                return current != null && current.IsJoined();
            }
        });
        Checks.That("the create was told to the listener", sessionEvents.Created == 1);

        ObjectElement root = manager.GetRootSyncObject();
        var sync = new SyncCounter();
        Checks.That("a sync listener registers", manager.RegisterSyncListener(sync));
        using (var other = new SyncCounter())
        {
            Checks.That("a second one is refused", !manager.RegisterSyncListener(other));
        }
        User me = manager.GetLocalUser();
        ObjectElement scene = root.CreateObjectElement(S("Scene"), S("SceneType"), me);
        Checks.That("the scene is owned by the local user", scene.GetOwnerID() == me.GetID());
        IntElement counter = scene.CreateIntElement(S("Counter"), 1);
        StringElement title = scene.CreateStringElement(S("Title"), S("hello"));
        using (StringArrayElement tags = scene.CreateStringArrayElement(S("Tags")))
        {
            tags.InsertValue(0, S("first"));
            Checks.That("an array keeps its values", tags.GetCount() == 1 && tags.GetValue(0).GetString() == "first");
        }
        using (Element found = scene.GetElement(S("Counter")))
        using (IntElement again = IntElement.Cast(found))
        {
            Checks.That("a child is found by name and cast", again != null && again.GetValue() == 1);
            Checks.That("a cast to another type is null", BoolElement.Cast(found) == null);
        }

        var watching = new ChangeRecorder();
        var disposedLater = new ChangeRecorder();
        scene.AddListener(watching);
        scene.AddListener(disposedLater);
        client.WaitFor("hears the peer's changes through a director", () =>
            watching.Saw("int " + counter.GetGUID() + " 2") && watching.Saw("string " + title.GetGUID() + " from peer")
            && watching.Saw("added PeerWasHere"), 120);
        Checks.That("the peer's value is in the tree", counter.GetValue() == 2 && title.GetValue().GetString() == "from peer");
        Checks.That("sync batches are bracketed", sync.Begins > 0 && sync.Begins == sync.Ends);

        // A listener that is disposed hears nothing more; one whose callback throws has its
        // exception raised by the frame that led to it.
        int heardBeforeDispose = disposedLater.Events.Count;
        disposedLater.Dispose();
        watching.ThrowNext = true;
        int reportsBefore = client.UpdateReports.Count;
        using (scene.CreateBoolElement(S("Done"), true))
        {
        }
        client.WaitFor("hears the peer's last changes", () => watching.Saw("added PeerFinished"), 60);
        Checks.That("the disposed listener was never called again", disposedLater.Events.Count == heardBeforeDispose);
        Checks.That("the listener's exception came out of SharingManager.Update",
                    client.UpdateReports.Count == reportsBefore + 1
                    && client.UpdateReports[reportsBefore].Message == "thrown by a change listener");

        // A listener left to the garbage collector is released on the host thread.
        AbandonListener(scene);
        GC.Collect();
        GC.WaitForPendingFinalizers();
        client.Frame();
        Checks.That("a finalized listener is released at the next frame", client.UpdateReports.Count == reportsBefore + 1);

        UseRooms(client);
        ReceiveTheSecondary(client, pairing, pairingEvents, root, me);

        using (scene.CreateBoolElement(S("Bye"), true))
        {
        }
        client.WaitFor("the peer has left", () => {
            using (Session current = sessions.GetCurrentSession())
            {
                return current != null && current.GetUserCount() == 1;
            }
        }, 60);

        // Everything in order: the application's objects, the listeners, the client, and
        // the log writer last.
        counter.Dispose();
        title.Dispose();
        scene.RemoveListener(watching);
        watching.Dispose();
        scene.Dispose();
        root.Dispose();
        me.Dispose();
        sync.Dispose();
        sessions.RemoveListener(sessionEvents);
        sessionEvents.Dispose();
        sessions.Dispose();
        pairingEvents.Dispose();
        pairing.Dispose();
        client.Dispose();
        Checks.That("the client says it shuts down", writer.Count("SharingManager shutting down") == 1);
        Log.Info("after the client");
        Checks.That("and lets go of the writer", writer.Count("after the client") == 0);
        writer.Dispose();
    }

    static void AbandonListener(ObjectElement scene)
    {
        scene.AddListener(new ChangeRecorder());
    }

    static void UseRooms(Client client)
    {
        using (RoomManager rooms = client.Manager.GetRoomManager())
        using (var events = new RoomEvents())
        {
            rooms.AddListener(events);
            using (Room room = rooms.CreateRoom(S("Stage"), 4242, true))
            {
                Checks.That("creates a room", room != null && events.Added.Contains("Stage"));
                using (Room current = rooms.GetCurrentRoom())
                {
                    Checks.That("and is in it", current != null && current.GetID() == 4242);
                }
                var anchor = new byte[1000];
                for (int i = 0; i < anchor.Length; i++)
                {
                    anchor[i] = (byte)(i * 7);
                }
                Checks.Throws<ArgumentOutOfRangeException>("a length beyond the array is refused before the call",
                    () => rooms.UploadAnchor(room, S("Anchor"), anchor, anchor.Length + 1), "larger than the array");
                // The room reaches the server with the next frame's sync, while an upload
                // leaves at once: until the server knows the room, it answers "Room not
                // found", and the application tries again.
                var clock = Stopwatch.StartNew();
                bool uploaded = false;
                while (!uploaded && clock.Elapsed.TotalSeconds < 30)
                {
                    int before = events.Uploads;
                    if (!rooms.UploadAnchor(room, S("Anchor"), anchor, anchor.Length))
                    {
                        break;
                    }
                    if (!client.WaitFor("an upload is answered", () => events.Uploads == before + 1))
                    {
                        break;
                    }
                    uploaded = events.UploadSucceeded;
                    if (!uploaded && events.Reason != "Room not found")
                    {
                        break;
                    }
                }
                Checks.That("uploads an anchor", uploaded, events.Reason);
                Checks.That("downloads it", rooms.DownloadAnchor(room, S("Anchor")));
                client.WaitFor("the download arrives", () => events.Download != null);
                Checks.That("successfully", events.DownloadSucceeded, events.Reason);
                using (AnchorDownloadRequest request = events.Download)
                {
                    Checks.That("with every byte", request.GetDataSize() == anchor.Length);
                    var small = new byte[anchor.Length - 1];
                    Checks.That("a buffer one byte short gets nothing", !request.GetData(small, small.Length));
                    var copy = new byte[anchor.Length];
                    Checks.That("the whole blob is copied", request.GetData(copy, copy.Length)
                                && Equal(copy, anchor));
                    using (Room ofRequest = request.GetRoom())
                    {
                        Checks.That("the request names its room", ofRequest.GetID() == 4242);
                    }
                }
                Checks.That("leaves the room", rooms.LeaveRoom());
            }
            rooms.RemoveListener(events);
        }
    }

    static bool Equal(byte[] a, byte[] b)
    {
        if (a.Length != b.Length)
        {
            return false;
        }
        for (int i = 0; i < a.Length; i++)
        {
            if (a[i] != b[i])
            {
                return false;
            }
        }
        return true;
    }

    // ---- Pairing ----------------------------------------------------------------------
    // main (a primary) receives on the pairing port with a direct receiver; the secondary
    // process connects with a direct connector and takes over main's user. Presence then
    // keeps them in step both ways: the secondary renames the user through main, and main
    // answers by muting it. Before that, main uses pair makers written in C#.

    const string MainUserName = "ManagedMain";
    const string SecondaryName = "Renamed on the secondary";
    const string PrimaryUserIDElement = "PrimaryUserID";

    // A maker written in C#, through the PairMaker director: a connector whose readiness
    // the program sets and whose GetAddress breaks the contract by answering null.
    class NullAddressMaker : PairMaker
    {
        public static volatile bool Ready;
        public static int ReadyAsked;
        public static int AddressAsked;

        public override bool IsReadyToConnect()
        {
            ReadyAsked++;
            return Ready;
        }
        public override int GetAddressCount() { return 1; }
        public override XString GetAddress(int index)
        {
            AddressAsked++;
            return null;
        }
        public override ushort GetPort() { return 20603; }
    }

    // A maker in C# that leaves out GetAddressCount, the one operation without a default.
    class CountlessMaker : PairMaker
    {
        public override bool IsReadyToConnect() { return true; }
    }

    static void CheckManagedPairMakers(Client client)
    {
        using (PairingManager pairing = client.Manager.GetPairingManager())
        using (var events = new PairingEvents())
        {
            using (var countless = new CountlessMaker())
            {
                Checks.Throws<ApplicationException>("a C# maker without an address count is reported",
                    () => pairing.BeginPairing(countless, events),
                    "Attempt to invoke pure virtual method Korvix::PairMaker::GetAddressCount");
            }
            Checks.That("and starts nothing, unheard", !pairing.IsPairing() && events.Heard.Count == 0);

            NullAddressMaker.Ready = true;
            using (var ready = new NullAddressMaker())
            {
                Checks.Throws<ArgumentNullException>("a C# maker's null address is reported when BeginPairing returns",
                    () => pairing.BeginPairing(ready, events), "Unexpected null return for type Korvix::XStringPtr");
            }
            Checks.That("the attempt ends there, unheard", !pairing.IsPairing() && events.Heard.Count == 0
                        && NullAddressMaker.AddressAsked == 1);

            // A maker that becomes ready later, after its proxy was disposed and the
            // collector ran: the pairing manager still asks it every frame.
            NullAddressMaker.Ready = false;
            StartAndDispose(pairing, events);
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            int asked = NullAddressMaker.ReadyAsked;
            client.WaitFor("the manager keeps asking a disposed C# maker each frame",
                           () => NullAddressMaker.ReadyAsked >= asked + 3);
            int reports = client.UpdateReports.Count;
            NullAddressMaker.Ready = true;
            client.WaitFor("once it is ready, its attempt ends", () => events.Heard.Count == 1);
            Checks.That("with CannotConnect for the listener", events.Heard.Count == 1
                        && events.Heard[0] == "failed CannotConnect", string.Join(", ", events.Heard));
            Checks.That("and its null address came out of SharingManager.Update",
                        client.UpdateReports.Count == reports + 1
                        && client.UpdateReports[reports] is ArgumentNullException
                        && client.UpdateReports[reports].Message.Contains("Unexpected null return for type Korvix::XStringPtr"));
            Checks.That("the process goes on", NullAddressMaker.AddressAsked == 2 && !pairing.IsPairing());
        }
    }

    // The tag that a visual receiver draws, copied out as an application would, and handed
    // to a visual connector as a camera frame; sizes beyond the arrays never reach native code.
    static void CheckVisualMakers()
    {
        using (VisualPairReceiver receiver = VisualPairReceiver.Create())
        using (TagImage tag = receiver.CreateTagImage())
        using (VisualPairConnector connector = VisualPairConnector.Create())
        {
            Checks.That("a visual receiver draws its tag", tag != null && tag.GetWidth() > 0 && tag.GetHeight() > 0);
            if (tag == null)
            {
                return;
            }
            int width = tag.GetWidth();
            int height = tag.GetHeight();
            var rgba = new byte[width * height * 4];
            Checks.Throws<ArgumentOutOfRangeException>("a buffer size beyond the array is refused before the call",
                () => tag.CopyImageData(rgba, rgba.Length + 1, 4), "larger than the array");
            tag.CopyImageData(rgba, rgba.Length, 4);
            bool opaqueGrey = true;
            for (int i = 0; i < rgba.Length; i += 4)
            {
                opaqueGrey &= (rgba[i] == 0 || rgba[i] == 255) && rgba[i + 1] == rgba[i] && rgba[i + 2] == rgba[i]
                              && rgba[i + 3] == 255;
            }
            Checks.That("the tag is copied as opaque black and white", opaqueGrey && rgba[0] == 255);

            Checks.Throws<ArgumentOutOfRangeException>("a camera frame larger than its array is refused before the call",
                () => connector.ProcessImage(rgba, width, height + 1, 4), "larger than the array");
            Checks.Throws<ArgumentOutOfRangeException>("a frame whose size overflows 64 bits is refused before the call",
                () => connector.ProcessImage(rgba, int.MaxValue, int.MaxValue, 4), "larger than the array");
            Checks.That("a frame that fits is taken", connector.ProcessImage(rgba, width, height, 4));
            var clock = Stopwatch.StartNew();
            while (connector.IsProcessingImage() && clock.Elapsed.TotalSeconds < 30)
            {
                Thread.Sleep(1);
            }
            Checks.That("and decoded off the calling thread", !connector.IsProcessingImage());
            // A machine with no address but loopback offers none, and such an offer is not
            // taken up.
            bool offered = receiver.GetAddressCount() > 0;
            Checks.That("the connector offers what the receiver does", offered
                ? connector.IsReadyToConnect() && connector.GetAddressCount() == receiver.GetAddressCount()
                  && connector.GetPort() == 20603 && connector.GetLocalKey() == receiver.GetLocalKey()
                  && connector.GetRemoteKey() == receiver.GetRemoteKey()
                : !connector.IsReadyToConnect());
        }
    }

    static void StartAndDispose(PairingManager pairing, PairingEvents events)
    {
        using (var later = new NullAddressMaker())
        {
            Checks.That("a maker that is not ready yet is taken", pairing.BeginPairing(later, events) == PairingResult.Success
                        && !pairing.IsPairing());
        }
    }

    static void ListenForTheSecondary(PairingManager pairing, PairingEvents events)
    {
        // The manager keeps its own reference to the maker while it pairs.
        using (var receiver = new DirectPairReceiver())
        {
            Checks.That("the direct receiver listens on the pairing port", receiver.GetPort() == 20603
                        && receiver.IsReceiver() && receiver.GetAddressCount() == 0);
            Checks.That("main starts listening", pairing.BeginPairing(receiver, events) == PairingResult.Success
                        && pairing.IsPairing());
        }
        using (var another = new DirectPairReceiver(20650))
        {
            Checks.That("a second request while it listens is refused", pairing.BeginPairing(another, null)
                        == PairingResult.AlreadyPairing && pairing.IsPairing());
        }
    }

    static void ReceiveTheSecondary(Client client, PairingManager pairing, PairingEvents events, ObjectElement root,
                                    User me)
    {
        client.WaitFor("the secondary pairs with main", () => events.Heard.Count > 0, 120);
        Checks.That("successfully", events.Heard.Count == 1 && events.Heard[0] == "succeeded",
                    string.Join(", ", events.Heard));
        Checks.That("main's pairing manager is connected", pairing.IsConnected() && !pairing.IsPairing());

        // The secondary compares this with the user it took over.
        using (root.CreateIntElement(S(PrimaryUserIDElement), me.GetID()))
        {
        }
        client.WaitFor("presence brings the secondary's rename to main's user", () => {
            using (XString name = me.GetName())
            {
                return name.GetString() == SecondaryName;
            }
        }, 120);
        using (UserPresenceManager presence = client.Manager.GetUserPresenceManager())
        {
            Checks.That("main's presence has the new name", presence.GetName().GetString() == SecondaryName);
            presence.SetMuteState(true);
        }
        client.WaitFor("the secondary has seen the answer and gone", () => !pairing.IsConnected(), 120);
    }

    class PairingEvents : PairingListener
    {
        public readonly List<string> Heard = new List<string>();
        public override void PairingConnectionSucceeded() { Heard.Add("succeeded"); }
        public override void PairingConnectionFailed(PairingResult result) { Heard.Add("failed " + result); }
    }

    class PresenceEvents : UserPresenceManagerListener
    {
        public readonly List<string> Names = new List<string>();
        public override void OnUserPresenceChanged(User user) { Names.Add(user.GetName().GetString()); }
    }

    static void RunSecondary()
    {
        var writer = new RecordingLogWriter();
        var client = new Client(writer, ClientRole.Secondary);
        User me = client.Manager.GetLocalUser();
        Checks.That("the secondary's user has no ID before pairing", me.GetID() == -1);
        PairingManager pairing = client.Manager.GetPairingManager();
        var events = new PairingEvents();

        // main may not listen yet: an attempt whose handshakes all fail is made again.
        var clock = Stopwatch.StartNew();
        while (!events.Heard.Contains("succeeded") && clock.Elapsed.TotalSeconds < 120)
        {
            int heard = events.Heard.Count;
            using (var connector = new DirectPairConnector(S("127.0.0.1")))
            {
                PairingResult started = pairing.BeginPairing(connector, events);
                if (started != PairingResult.Success)
                {
                    Checks.That("a pairing attempt starts", false, started.ToString());
                    break;
                }
            }
            while (events.Heard.Count == heard && clock.Elapsed.TotalSeconds < 120)
            {
                client.Frame();
                Thread.Sleep(5);
            }
        }
        Checks.That("the secondary pairs with main", events.Heard.Contains("succeeded"), string.Join(", ", events.Heard));
        Checks.That("every attempt before ended with its handshakes failed",
                    events.Heard.TrueForAll(e => e == "succeeded" || e == "failed AllHandshakesFailed"));
        Checks.That("the secondary's pairing manager is connected", pairing.IsConnected() && !pairing.IsPairing());
        using (XString name = me.GetName())
        {
            Checks.That("the secondary takes over main's user name", name.GetString() == MainUserName, name.GetString());
        }

        ObjectElement root = client.Manager.GetRootSyncObject();
        int primaryID = -1;
        client.WaitFor("main's tree reaches the secondary", () => {
            using (Element found = root.GetElement(S(PrimaryUserIDElement)))
            using (IntElement id = IntElement.Cast(found))
            {
                primaryID = id == null ? -1 : id.GetValue();
                return id != null;
            }
        }, 120);
        Checks.That("the secondary's user is main's", primaryID != -1 && me.GetID() == primaryID,
                    me.GetID() + " against " + primaryID);

        // The name changes here only once main has taken it and pushed it back.
        UserPresenceManager presence = client.Manager.GetUserPresenceManager();
        var presenceEvents = new PresenceEvents();
        presence.AddListener(presenceEvents);
        presence.SetName(S(SecondaryName));
        client.WaitFor("the rename comes back through main", () => presenceEvents.Names.Contains(SecondaryName));
        client.WaitFor("main answers by muting the user", () => me.GetMuteState(), 120);
        using (XString name = me.GetName())
        {
            Checks.That("the user keeps its new name and main's ID", name.GetString() == SecondaryName
                        && me.GetID() == primaryID);
        }

        presence.RemoveListener(presenceEvents);
        presenceEvents.Dispose();
        presence.Dispose();
        root.Dispose();
        events.Dispose();
        pairing.Dispose();
        me.Dispose();
        client.Dispose();
        writer.Dispose();
    }

    static void RunPeer(string sessionName)
    {
        var writer = new RecordingLogWriter();
        var client = new Client(writer);
        SessionManager sessions = client.Manager.GetSessionManager();
        client.WaitFor("the peer connects", () => sessions.IsServerConnected());
        Session target = null;
        client.WaitFor("the peer sees the session", () => {
            for (int i = 0; i < sessions.GetSessionCount() && target == null; i++)
            {
                Session candidate = sessions.GetSession(i);
                if (candidate.GetName().GetString() == sessionName)
                {
                    target = candidate;
                }
            }
            return target != null;
        }, 120);
        if (target == null)
        {
            return;
        }
        Checks.That("the peer joins", target.Join());
        client.WaitFor("the peer is in", () => target.IsJoined());

        ObjectElement root = client.Manager.GetRootSyncObject();
        ObjectElement scene = null;
        client.WaitFor("the peer receives the scene", () => {
            using (Element found = root.GetElement(S("Scene")))
            {
                scene = ObjectElement.Cast(found);
            }
            if (scene == null)
            {
                return false;
            }
            using (Element counter = scene.GetElement(S("Counter")))
            using (Element title = scene.GetElement(S("Title")))
            {
                return counter != null && title != null;
            }
        });
        if (scene == null)
        {
            return;
        }
        using (IntElement counter = IntElement.Cast(scene.GetElement(S("Counter"))))
        using (StringElement title = StringElement.Cast(scene.GetElement(S("Title"))))
        {
            Checks.That("the peer reads the main's value", counter.GetValue() == 1);
            counter.SetValue(2);
            title.SetValue(S("from peer"));
            scene.CreateBoolElement(S("PeerWasHere"), true).Dispose();
            client.WaitFor("the peer sees Done", () => HasChild(scene, "Done"), 120);
            counter.SetValue(3);
            scene.CreateBoolElement(S("PeerFinished"), true).Dispose();
            client.WaitFor("the peer sees Bye", () => HasChild(scene, "Bye"), 120);
        }
        target.Leave();
        client.Frame();
        target.Dispose();
        scene.Dispose();
        root.Dispose();
        sessions.Dispose();
        client.Dispose();
        writer.Dispose();
    }

    static bool HasChild(ObjectElement parent, string name)
    {
        using (Element child = parent.GetElement(S(name)))
        {
            return child != null;
        }
    }
}
