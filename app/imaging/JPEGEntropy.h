#pragma once

// The markers in front of a JPEG's entropy-coded data, read once, and what a
// sequential Huffman-coded scan without restart markers needs to be cut into
// pieces that decode on their own: where each MCU row starts in the coded
// bits and what the DC predictions are there.
//
// Such a scan has no place where the coding restarts, but Huffman codes fall
// back into step within a few codewords: a decoder started at any bit soon
// reads the same codewords as the one that began at the start. So the coded
// data is split into stretches decoded side by side from a guessed MCU start;
// each stretch's decoder then reads on into the next one until it reaches an
// MCU start that the next one also found, from where the next one's findings
// hold. A stretch whose guess never comes into step is read again in order,
// so the row starts are always those of one decode from the start.

// The parts: JPEGScanLayout (the scan header and its Huffman tables as
// given), JPEGHuffmanTables and JPEGBitReading (the tables as the decoders
// use them, and the reading of coded bits), JPEGRowStarts (the row-start
// finder and the restart-interval reader) and JPEGCoefficientDecoder.

#include "imaging/AreaResampler.h"
#include "imaging/JPEGCoefficientDecoder.h"
#include "imaging/JPEGMarkers.h"
#include "imaging/JPEGRowStarts.h"
#include "imaging/JPEGScanLayout.h"
