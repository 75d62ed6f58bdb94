"""quorvane-burn: burn subtitles into a video with quorvane, quorvane_blend and PyAV."""
