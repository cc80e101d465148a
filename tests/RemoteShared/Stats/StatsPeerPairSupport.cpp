// The in-process peer pair of the media tests, shared with the statistics tests.
#include "RemoteShared/Media/PeerPairSupport.cpp"
