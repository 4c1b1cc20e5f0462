// A C# application of the installed assembly, compiled against it alone:
//
//   mono ManagedConsumer.exe join SESSION    joins SESSION once another client has made it,
//                                            waits for "FromCpp" = 42 there, answers with
//                                            "FromManaged" = 43 and stays until the other
//                                            client has left
//   mono ManagedConsumer.exe create SESSION  creates SESSION and puts "FromManaged" = 43
//                                            into it, alone
//
// The server is on 127.0.0.1. The exit status is 0 when every step happened within a
// minute, 1 otherwise, with a line saying which step did not.
using System;
using System.Diagnostics;
using System.Threading;
using Lumenfold.Sharing;

static class ManagedConsumer
{
    static SharingManager client;

    static XString S(string text) { return new XString(text); }

    static bool RunUntil(string what, Func<bool> done)
    {
        var clock = Stopwatch.StartNew();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > 60)
            {
                Console.Error.WriteLine("managed consumer: " + what + " did not happen within a minute");
                return false;
            }
            client.Update();
            Thread.Sleep(5);
        }
        Console.WriteLine("managed consumer: " + what);
        return true;
    }

    static Session Find(SessionManager sessions, string name)
    {
        for (int i = 0; i < sessions.GetSessionCount(); i++)
        {
            Session candidate = sessions.GetSession(i);
            if (candidate.GetName().GetString() == name)
            {
                return candidate;
            }
        }
        return null;
    }

    static int IntValue(ObjectElement root, string name)
    {
        using (Element found = root.GetElement(S(name)))
        using (IntElement value = IntElement.Cast(found))
        {
            return value == null ? -1 : value.GetValue();
        }
    }

    static bool Run(string mode, string sessionName)
    {
        SessionManager sessions = client.GetSessionManager();
        if (!RunUntil("connected to the server", () => sessions.IsServerConnected()))
        {
            return false;
        }
        Session session = null;
        if (mode == "create")
        {
            if (!sessions.CreateSession(S(sessionName)))
            {
                Console.Error.WriteLine("managed consumer: the session could not be requested");
                return false;
            }
            if (!RunUntil("created and joined the session", () => {
                    session = sessions.GetCurrentSession();
                    return session != null && session.IsJoined();
                }))
            {
                return false;
            }
        }
        else
        {
            if (!RunUntil("found the session", () => (session = Find(sessions, sessionName)) != null) ||
                !session.Join() || !RunUntil("joined the session", () => session.IsJoined()))
            {
                return false;
            }
        }

        ObjectElement root = client.GetRootSyncObject();
        if (mode != "create" && !RunUntil("received FromCpp = 42", () => IntValue(root, "FromCpp") == 42))
        {
            return false;
        }
        using (IntElement own = root.CreateIntElement(S("FromManaged"), 43))
        {
            if (own == null)
            {
                Console.Error.WriteLine("managed consumer: FromManaged could not be created");
                return false;
            }
            if (mode == "create")
            {
                return true;
            }
            // The other client leaves once it has the value: it has arrived.
            return RunUntil("the other client has left", () => session.GetUserCount() == 1);
        }
    }

    static int Main(string[] args)
    {
        if (args.Length < 2 || args.Length > 3 || (args[0] != "join" && args[0] != "create"))
        {
            Console.Error.WriteLine("usage: ManagedConsumer.exe join|create SESSION [KEY-FILE]");
            return 2;
        }
        Binding.RegisterCallbacks();
        var config = new ClientConfig(ClientRole.Primary);
        config.SetServerAddress("127.0.0.1");
        config.SetProfilerEnabled(false);
        // The server's access key: the text of its key file.
        if (args.Length == 3 && !config.SetAccessKey(System.IO.File.ReadAllText(args[2])))
        {
            Console.Error.WriteLine("no access key in " + args[2]);
            return 1;
        }
        client = SharingManager.Create(config);
        config.Dispose();
        bool ok = Run(args[0], args[1]);
        client.Dispose();
        Binding.ReleaseFinalized();
        return ok ? 0 : 1;
    }
}
