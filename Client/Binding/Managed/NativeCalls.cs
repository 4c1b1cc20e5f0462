// The managed half of the binding frame: the registrations, the reports that the library
// raises during an export, the managed callbacks' failures, texts in UTF-8 both ways,
// byte buffers, and releases that finalizers hand over to the host thread. The proxies
// that swig generates (GatherwellClient.cs) call these; applications use only the public
// Binding class.
namespace Lumenfold.Sharing
{

using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

// What an application may call itself.
public static class Binding
{
    // Registers the library's error raisers and its string callback. The first use of
    // any proxy registers them too; calling this first makes the order explicit, and
    // calling it again replaces what was registered.
    public static void RegisterCallbacks()
    {
        NativeCalls.Register();
    }

    // Releases, on the calling thread, the objects whose proxies were finalized without
    // being disposed. SharingManager.Update and DiscoveryClient.Update do this every
    // frame; an application that runs neither calls it from its host thread.
    public static void ReleaseFinalized()
    {
        ReleaseQueue.Drain();
    }
}

// The calls in progress on each thread, and the reports waiting for the outermost one to
// return. A report raised inside a callback (by a nested export, or by the callback's
// own exception) is thrown when the export that led to the callback has returned, never
// into the library's frames. A callback on one of the library's own threads (the log
// writer on the network thread, an asynchronous message listener) has no such export: its
// exception waits for the next SharingManager.Update or DiscoveryClient.Update, which
// throws one such report each. At most MaxDetachedReports wait; later ones are counted,
// and the next report thrown says how many were dropped.
internal static class NativeCalls
{
    internal const int MaxDetachedReports = 16;

    [ThreadStatic] private static int s_depth;
    [ThreadStatic] private static Exception s_pending;
    private static readonly Queue<Exception> s_detached = new Queue<Exception>();
    private static int s_droppedDetached;

    internal static void Enter()
    {
        s_depth++;
    }

    internal static void Leave()
    {
        s_depth--;
    }

    internal static bool HasPendingReport
    {
        get { return s_depth == 0 && s_pending != null; }
    }

    internal static Exception TakePendingReport()
    {
        Exception report = s_pending;
        s_pending = null;
        return report;
    }

    internal static void ThrowPendingReport()
    {
        if (HasPendingReport)
        {
            throw TakePendingReport();
        }
    }

    internal static void ThrowDetachedReport()
    {
        if (s_depth != 0)
        {
            return;
        }
        Exception report;
        int dropped;
        lock (s_detached)
        {
            if (s_detached.Count == 0)
            {
                return;
            }
            report = s_detached.Dequeue();
            dropped = s_droppedDetached;
            s_droppedDetached = 0;
        }
        if (dropped > 0)
        {
            report = new ApplicationException(report.Message + " (" + dropped + " later reports of callbacks on the"
                                              + " library's threads were dropped)", report);
        }
        throw report;
    }

    // A report of the library, raised on the thread of the export that raises it. The
    // first report of a call is the one thrown.
    private static void KeepReport(Exception report)
    {
        if (s_pending == null)
        {
            s_pending = report;
        }
    }

    // An exception that left a managed callback.
    internal static void KeepCallbackException(Exception exception)
    {
        if (s_depth > 0)
        {
            KeepReport(exception);
        }
        else
        {
            lock (s_detached)
            {
                if (s_detached.Count < MaxDetachedReports)
                {
                    s_detached.Enqueue(exception);
                }
                else
                {
                    s_droppedDetached++;
                }
            }
        }
    }

    // ---- Registrations -------------------------------------------------------------

    private delegate void Raiser(IntPtr message);
    private delegate void ArgumentRaiser(IntPtr message, IntPtr parameterName);
    private delegate IntPtr TextMaker(IntPtr text);

    private const string Library = "GatherwellClient";

    [DllImport(Library, EntryPoint = "SWIGRegisterExceptionCallbacks_GatherwellClient")]
    private static extern void RegisterRaisers(Raiser application, Raiser arithmetic, Raiser divideByZero,
                                               Raiser indexOutOfRange, Raiser invalidCast, Raiser invalidOperation,
                                               Raiser io, Raiser nullReference, Raiser outOfMemory, Raiser overflow,
                                               Raiser system);

    [DllImport(Library, EntryPoint = "SWIGRegisterExceptionArgumentCallbacks_GatherwellClient")]
    private static extern void RegisterArgumentRaisers(ArgumentRaiser argument, ArgumentRaiser argumentNull,
                                                       ArgumentRaiser argumentOutOfRange);

    [DllImport(Library, EntryPoint = "SWIGRegisterStringCallback_GatherwellClient")]
    private static extern void RegisterTextMaker(TextMaker maker);

    // Held for the life of the process: the library keeps plain pointers to them.
    private static readonly Raiser[] s_raisers = {
        message => Raise(m => new ApplicationException(m), message),
        message => Raise(m => new ArithmeticException(m), message),
        message => Raise(m => new DivideByZeroException(m), message),
        message => Raise(m => new IndexOutOfRangeException(m), message),
        message => Raise(m => new InvalidCastException(m), message),
        message => Raise(m => new InvalidOperationException(m), message),
        message => Raise(m => new System.IO.IOException(m), message),
        message => Raise(m => new NullReferenceException(m), message),
        message => Raise(m => new OutOfMemoryException(m), message),
        message => Raise(m => new OverflowException(m), message),
        message => Raise(m => new SystemException(m), message),
    };

    private static readonly ArgumentRaiser[] s_argumentRaisers = {
        (message, name) => Raise(m => new ArgumentException(m, NativeText.FromNative(name)), message),
        (message, name) => Raise(m => new ArgumentNullException(NativeText.FromNative(name), m), message),
        (message, name) => Raise(m => new ArgumentOutOfRangeException(NativeText.FromNative(name), m), message),
    };

    private static readonly TextMaker s_textMaker = NativeText.MakeHandle;

    private static void Raise(Func<string, Exception> make, IntPtr message)
    {
        // Runs inside the library's frames: nothing may leave it.
        try
        {
            KeepReport(make(NativeText.FromNative(message)));
        }
        catch (Exception exception)
        {
            KeepReport(exception);
        }
    }

    private static readonly object s_registerLock = new object();

    internal static void Register()
    {
        lock (s_registerLock)
        {
            RegisterRaisers(s_raisers[0], s_raisers[1], s_raisers[2], s_raisers[3], s_raisers[4], s_raisers[5],
                            s_raisers[6], s_raisers[7], s_raisers[8], s_raisers[9], s_raisers[10]);
            RegisterArgumentRaisers(s_argumentRaisers[0], s_argumentRaisers[1], s_argumentRaisers[2]);
            RegisterTextMaker(s_textMaker);
        }
    }
}

// Texts cross as NUL-terminated UTF-8. A text result comes back as the handle of a
// managed string that the string callback made while the bytes were valid.
internal static class NativeText
{
    internal static IntPtr ToNative(string text)
    {
        if (text == null)
        {
            return IntPtr.Zero;
        }
        byte[] bytes = Encoding.UTF8.GetBytes(text);
        IntPtr native = Marshal.AllocHGlobal(bytes.Length + 1);
        Marshal.Copy(bytes, 0, native, bytes.Length);
        Marshal.WriteByte(native, bytes.Length, 0);
        return native;
    }

    internal static void FreeNative(IntPtr native)
    {
        if (native != IntPtr.Zero)
        {
            Marshal.FreeHGlobal(native);
        }
    }

    internal static string FromNative(IntPtr native)
    {
        if (native == IntPtr.Zero)
        {
            return null;
        }
        int length = 0;
        while (Marshal.ReadByte(native, length) != 0)
        {
            length++;
        }
        byte[] bytes = new byte[length];
        Marshal.Copy(native, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }

    internal static IntPtr MakeHandle(IntPtr text)
    {
        try
        {
            return GCHandle.ToIntPtr(GCHandle.Alloc(FromNative(text) ?? ""));
        }
        catch (Exception exception)
        {
            NativeCalls.KeepCallbackException(exception);
            return IntPtr.Zero;
        }
    }

    internal static string TakeHandle(IntPtr handle)
    {
        if (handle == IntPtr.Zero)
        {
            return null;
        }
        GCHandle held = GCHandle.FromIntPtr(handle);
        string text = (string)held.Target;
        held.Free();
        return text;
    }
}

internal static class NativeBytes
{
    // The library reads or writes `length` bytes of the array: never more than it has.
    internal static void CheckLength(byte[] array, long length)
    {
        if (array != null && length > array.Length)
        {
            throw new ArgumentOutOfRangeException("length", length,
                                                  "The length is larger than the array (" + array.Length + " bytes)");
        }
    }

    // The library copies width x height x bytesPerPixel bytes of the image. Sizes that
    // are not positive reach the library, which refuses them with an error line. The
    // three factors are never multiplied together: two ints fit a long, three may not.
    internal static void CheckImage(byte[] image, int width, int height, int bytesPerPixel)
    {
        if (image == null || width <= 0 || height <= 0 || bytesPerPixel <= 0)
        {
            return;
        }
        long pixels = (long)width * height;
        if (pixels > image.Length / bytesPerPixel)
        {
            throw new ArgumentOutOfRangeException("image", pixels,
                                                  "width x height x bytesPerPixel is larger than the array ("
                                                  + image.Length + " bytes)");
        }
    }
}

// Directors that the library holds, kept reachable here for as long as it holds them: a
// managed object that the library calls must not be reclaimed, and its delegates with it,
// just because the application dropped its last reference. So dropping a registered
// director is never a fault.
//
// - A listener is held from the call that registered it until the library has let go of
//   every registration it had (removal, replacement, or its registry going), as
//   Listener.IsRegistered tells; a review on the host thread, at every SharingManager.Update
//   and DiscoveryClient.Update (and Binding.ReleaseFinalized), lets go of those that are no
//   longer registered anywhere.
// - A log writer is held by the configuration proxy that it was given to, and from
//   SharingManager.Create by the client made from that configuration, until the client has
//   been released and a review has run.
// - A pair maker is held from BeginPairing for as long as that attempt lasts: the pairing
//   manager lets go of the maker and of the attempt's listener together (a listener is made
//   for the attempt when none is given), so the maker goes when that listener is no longer
//   registered.
// Once let go, a director is an ordinary object again: when nothing else refers to it, its
// finalizer hands its release to the release queue.
internal static class DirectorHolds
{
    private sealed class SameObject : IEqualityComparer<object>
    {
        public new bool Equals(object a, object b) { return ReferenceEquals(a, b); }
        public int GetHashCode(object o) { return System.Runtime.CompilerServices.RuntimeHelpers.GetHashCode(o); }
    }

    private struct Attempt
    {
        public PairMaker Maker;
        public PairingListener Listener;
    }

    private static readonly object s_lock = new object();
    private static readonly HashSet<object> s_listeners = new HashSet<object>(new SameObject());
    // The writers of the clients that run; those of released clients wait for a review.
    private static readonly Dictionary<IntPtr, LogWriter> s_writers = new Dictionary<IntPtr, LogWriter>();
    private static readonly List<LogWriter> s_writersLetGo = new List<LogWriter>();
    private static readonly Dictionary<IntPtr, Attempt> s_attempts = new Dictionary<IntPtr, Attempt>();

    // After a call that may have registered `listener`.
    internal static void Registered(Listener listener)
    {
        IntPtr native = Listener.getCPtr(listener).Handle;
        if (native == IntPtr.Zero || !GatherwellClientPINVOKE.Listener_IsRegistered(Listener.getCPtr(listener)))
        {
            return;
        }
        lock (s_lock)
        {
            s_listeners.Add(listener);
        }
    }

    // After SharingManager.Create made `manager` from a configuration that had `writer`.
    internal static void ClientCreated(IntPtr manager, LogWriter writer)
    {
        if (manager == IntPtr.Zero || writer == null)
        {
            return;
        }
        lock (s_lock)
        {
            s_writers[manager] = writer;
        }
    }

    // After the proxy of `manager` released its reference: the client goes once any call
    // still running on it has returned, so its writer is let go at the next review.
    internal static void ClientReleased(IntPtr manager)
    {
        lock (s_lock)
        {
            LogWriter writer;
            if (s_writers.TryGetValue(manager, out writer))
            {
                s_writers.Remove(manager);
                s_writersLetGo.Add(writer);
            }
        }
    }

    // The listener that an attempt of BeginPairing registers: the one given, or one made
    // for the attempt.
    internal static PairingListener AttemptListener(PairingListener given)
    {
        return given ?? new PairingListener();
    }

    // After BeginPairing on `manager` with `maker` and `listener` answered `result`.
    internal static void PairingBegun(IntPtr manager, PairMaker maker, PairingListener listener, PairingResult result)
    {
        if (PairMaker.getCPtr(maker).Handle == IntPtr.Zero || result == PairingResult.AlreadyPairing)
        {
            // Refused before anything changed (no maker, a disposed one, or a pairing that
            // runs): the manager keeps what it held.
            return;
        }
        Registered(listener);
        lock (s_lock)
        {
            s_attempts[manager] = new Attempt { Maker = maker, Listener = listener };
        }
    }

    // On the host thread: lets go of what the library no longer holds.
    internal static void Review()
    {
        lock (s_lock)
        {
            if (s_listeners.Count > 0)
            {
                s_listeners.RemoveWhere(held => !IsRegistered((Listener)held));
            }
            if (s_attempts.Count > 0)
            {
                List<IntPtr> over = null;
                foreach (KeyValuePair<IntPtr, Attempt> attempt in s_attempts)
                {
                    if (!IsRegistered(attempt.Value.Listener))
                    {
                        (over = over ?? new List<IntPtr>()).Add(attempt.Key);
                    }
                }
                if (over != null)
                {
                    foreach (IntPtr manager in over)
                    {
                        s_attempts.Remove(manager);
                    }
                }
            }
            s_writersLetGo.Clear();
        }
    }

    private static bool IsRegistered(Listener listener)
    {
        global::System.Runtime.InteropServices.HandleRef native = Listener.getCPtr(listener);
        // A disposed listener was deleted, and its registrations with it.
        return native.Handle != IntPtr.Zero && GatherwellClientPINVOKE.Listener_IsRegistered(native);
    }
}

// Releases that finalizers hand over. A finalizer runs on the runtime's finalizer thread,
// where the library's objects may not be touched; the release runs on the host thread at
// the next frame instead.
internal static class ReleaseQueue
{
    private static readonly ConcurrentQueue<Action> s_releases = new ConcurrentQueue<Action>();

    internal static void Add(Action release)
    {
        s_releases.Enqueue(release);
    }

    internal static void Drain()
    {
        DirectorHolds.Review();
        Action release;
        while (s_releases.TryDequeue(out release))
        {
            release();
        }
    }
}

} // namespace Lumenfold.Sharing
