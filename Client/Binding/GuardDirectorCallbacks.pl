#!/usr/bin/perl
# Makes every director callback of the generated C# proxies safe to call from the
# library: an exception that leaves the managed override is caught at the boundary and
# kept for the export that led to the callback (NativeCalls.KeepCallbackException), so
# that it never unwinds through native frames. A callback with a result then answers its
# type's default.
#
# Usage: GuardDirectorCallbacks.pl <generated.cs> <guarded.cs>
# Fails when it guards nothing, or when a callback is left in a shape it does not know.
use strict;
use warnings;

my ($in, $out) = @ARGV;
die "usage: $0 <generated.cs> <guarded.cs>\n" unless defined $out;
open(my $fh, '<', $in) or die "$in: $!\n";
local $/;
my $source = <$fh>;
close($fh);

my $declared = () = $source =~ /^  private [^\n(]+ SwigDirectorMethod\w+\(/mg;
my $guarded = 0;
$source =~ s{^(  private (\S+) SwigDirectorMethod\w+\([^\n]*\) \{\n)(.*?)^(  \}\n)}{
    my ($head, $type, $body, $tail) = ($1, $2, $3, $4);
    $guarded++;
    $body =~ s/^/    /mg;
    my $fallback = $type eq 'void' ? '' : "      return default($type);\n";
    $head . "    try {\n" . $body . "    } catch (global::System.Exception swigCallbackException) {\n"
        . "      NativeCalls.KeepCallbackException(swigCallbackException);\n" . $fallback . "    }\n" . $tail;
}gmse;

die "$in: no director callback found\n" if $guarded == 0;
die "$in: $declared director callbacks, $guarded guarded\n" if $guarded != $declared;

open(my $oh, '>', $out) or die "$out: $!\n";
print $oh $source;
close($oh);
